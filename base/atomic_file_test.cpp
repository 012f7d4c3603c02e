#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace morvex::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  mode_t oldMask_ = ::umask(022);
};

TEST_F(AtomicFileTest, ReplaceGivesTheExactModeWhateverTheUmask) {
  ::umask(0777);
  std::string target = Path("unit.service");
  ASSERT_TRUE(ReplaceFile(target, "one", FileMode{0755, {}}));
  EXPECT_EQ(Read(target), "one");
  EXPECT_EQ(ModeOf(target), 0755u);
  ::umask(0);
  ASSERT_TRUE(ReplaceFile(target, "two\n", FileMode{0600, {}}));
  EXPECT_EQ(Read(target), "two\n");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"unit.service"});  // no temporary left
}

TEST_F(AtomicFileTest, AbandonedFileLeavesTheTargetAsItWas) {
  std::string target = Path("config");
  ASSERT_TRUE(ReplaceFile(target, "old", FileMode{}));
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_TRUE(file->Write("half of the new"));
    EXPECT_EQ(Names().size(), 2u);  // the temporary sits beside the target
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"config"});
}

TEST_F(AtomicFileTest, RestartDropsWhatWasWritten) {
  std::string target = Path("download");
  auto file = AtomicFile::Create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("the redirect's body"));
  ASSERT_TRUE(file->Restart());
  ASSERT_TRUE(file->Write("final"));
  ASSERT_TRUE(file->Commit(FileMode{0640, {}}));
  EXPECT_EQ(Read(target), "final");
  EXPECT_EQ(ModeOf(target), 0640u);
}

TEST_F(AtomicFileTest, ASymbolicLinkAtTheTargetIsReplacedNotFollowed) {
  std::string victim = Path("victim");
  ASSERT_TRUE(ReplaceFile(victim, "keep me", FileMode{0644, {}}));
  std::string target = Path("region-id");
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_TRUE(ReplaceFile(target, "cn-x", FileMode{0644, {}}));
  EXPECT_EQ(Read(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Read(target), "cn-x");
}

TEST_F(AtomicFileTest, CommitNewTakesOnlyAFreeName) {
  std::string target = Path("delivered");
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("first"));
    ASSERT_TRUE(file->CommitNew(FileMode{0640, {}}));
  }
  EXPECT_EQ(Read(target), "first");
  EXPECT_EQ(ModeOf(target), 0640u);
  std::string dangling = Path("dangling");
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string& taken : {target, dangling}) {
    auto file = AtomicFile::Create(taken);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("second"));
    auto committed = file->CommitNew(FileMode{0600, {}});
    ASSERT_FALSE(committed) << taken;
    EXPECT_EQ(committed.error().Errno(), EEXIST);
  }
  EXPECT_EQ(Read(target), "first");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "delivered"}));
}

TEST_F(AtomicFileTest, FailuresNameTheTargetAndLeaveNoTemporary) {
  auto missingDir = ReplaceFile(Path("no/such/dir/file"), "x", FileMode{});
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().Message().rfind("open " + Path("no/such/dir/file") + ":", 0), 0u)
      << missingDir.error().Message();

  // A non-empty directory in the way: the rename fails, the temporary goes.
  std::string busy = Path("busy");
  fs::create_directories(fs::path(busy) / "inside");
  auto blocked = ReplaceFile(busy, "x", FileMode{});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message().rfind("rename " + busy + ":", 0), 0u)
      << blocked.error().Message();
  EXPECT_EQ(Names(), std::vector<std::string>{"busy"});
}

TEST_F(AtomicFileTest, ModeOfExistingFollowsTheCallersRule) {
  std::string file = Path("file");
  ASSERT_TRUE(ReplaceFile(file, "x", FileMode{0640, {}}));
  std::string link = Path("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  fs::create_directories(Path("dir"));
  struct Case {
    std::string path;
    bool followLinks;
    mode_t want;
    bool owner;
  };
  const Case cases[] = {
      {file, false, 0640, true},
      {file, true, 0640, true},
      {link, true, 0640, true},
      {link, false, 0644, false},
      {Path("dir"), false, 0644, false},
      {Path("missing"), false, 0644, false},
      {Path("missing"), true, 0644, false},
  };
  for (const auto& c : cases) {
    FileMode m = ModeOfExisting(c.path, 0644, c.followLinks);
    EXPECT_EQ(m.mode, c.want) << c.path << " follow=" << c.followLinks;
    EXPECT_EQ(m.owner.has_value(), c.owner) << c.path << " follow=" << c.followLinks;
    if (m.owner) {
      EXPECT_EQ(m.owner->uid, ::geteuid());
      EXPECT_EQ(m.owner->gid, ::getegid());
    }
  }
}

TEST_F(AtomicFileTest, CreationModeIsTheUmasksShareOf0666) {
  for (auto [mask, want] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {0, 0666}}) {
    ::umask(mask);
    EXPECT_EQ(CreationMode(), want) << std::oct << mask;
  }
}

}  // namespace
}  // namespace morvex::base
