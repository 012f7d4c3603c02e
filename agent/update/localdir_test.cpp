#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "agent/update/test_support.h"
#include "agent/update/update.h"
#include "base/base64.h"
#include "common/util/core/util.h"

namespace morvex::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVersion = "2.2.3.705";

// Version directories in the install tree, and the hand-over recorded instead of run.
class LocalDirTest : public testsupport::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    Hooks h = TestHooks();
    h.executeUpdateScript = [this](const std::string& script) -> base::Result<void> {
      handedOver_.push_back(script + " " + isUpdating().Load());
      return {};
    };
    SetHooksForTest(h);
  }

  fs::path VersionDir(const std::string& name = kVersion) const { return P() / name; }
  fs::path HashFile() const { return VersionDir() / "config" / "hash_file"; }
  fs::path Corrupted() const { return VersionDir() / "config" / "hash_file_corrupted"; }
  fs::path VersionFile() const { return P() / "version"; }
  std::string ScriptPath() const { return (VersionDir() / "update_install").string(); }

  static std::string HashText(const nlohmann::json& object) {
    return base::Base64Encode(object.dump());
  }
  // The version dir with its two files, and a hash file listing both.
  void MakeVersionDir() {
    fs::remove_all(VersionDir());
    fs::create_directories(VersionDir() / "config");
    std::ofstream(VersionDir() / "update_install") << "#!/bin/sh\nexit 0\n";
    std::ofstream(VersionDir() / "morvex-service") << "agent";
    WriteHashFile(HashText(GoodHashes()));
  }
  static nlohmann::json GoodHashes() {
    return {{"update_install", util::ComputeStrMd5("#!/bin/sh\nexit 0\n")},
            {"morvex-service", util::ComputeStrMd5("agent")}};
  }
  void WriteHashFile(const std::string& text) {
    fs::remove(Corrupted());
    std::ofstream(HashFile(), std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::vector<std::string> handedOver_;
};

TEST_F(LocalDirTest, CheckLocalDirectoryCases) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after a fresh version dir, no version file
    std::string version = kVersion;
    std::string wantErr = "";  // a part of the error, "" for success
    std::string wantLog = "";  // the error line
    bool wantRenamed = false;
  };
  const std::string mismatch = "Inconsistent MD5 checksum";
  auto hashes = [this](nlohmann::json changes) {
    nlohmann::json h = GoodHashes();
    h.update(changes);
    return [this, h] { WriteHashFile(HashText(h)); };
  };
  const std::vector<Case> cases = {
      {.name = "intact", .arrange = [] {}},
      {.name = "hash file ends with a line break",
       .arrange = [this] { WriteHashFile(HashText(GoodHashes()) + "\n"); }},
      {.name = "hash file broken into lines",
       .arrange =
           [this] {
             std::string text = HashText(GoodHashes());
             WriteHashFile(text.substr(0, 20) + "\r\n" + text.substr(20) + "\n");
           }},
      {.name = "wrong md5",
       .arrange = hashes({{"update_install", "F" + util::ComputeStrMd5("x").substr(1)}}),
       .wantErr = mismatch,
       .wantLog = "MD5 failed",
       .wantRenamed = true},
      {.name = "md5 in upper case matches",
       .arrange =
           [this] {
             nlohmann::json h = GoodHashes();
             std::string md5 = h["update_install"];
             for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             h["update_install"] = md5;
             WriteHashFile(HashText(h));
           }},
      {.name = "update_install not listed",
       .arrange =
           [this] {
             WriteHashFile(HashText({{"morvex-service", GoodHashes()["morvex-service"]}}));
           },
       .wantErr = "updateScript not found",
       .wantLog = "msg=\"Not found\"",
       .wantRenamed = true},
      {.name = "update_install missing",
       .arrange = [this] { fs::remove(VersionDir() / "update_install"); },
       .wantErr = "No such file",
       .wantLog = "MD5 failed",
       .wantRenamed = true},
      {.name = "listed file is a fifo",
       .arrange =
           [this] {
             fs::remove(VersionDir() / "morvex-service");
             ASSERT_EQ(::mkfifo((VersionDir() / "morvex-service").c_str(), 0600), 0);
           },
       .wantErr = "not a regular file",
       .wantLog = "MD5 failed",
       .wantRenamed = true},
      {.name = "key leaves the version dir",
       .arrange = hashes(
           {{"../2.2.3.704/morvex_pellon_update", util::ComputeStrMd5("#!/bin/sh\nexit 0\n")}}),
       .wantErr = "file name leaves the version dir",
       .wantLog = "fileName=../2.2.3.704/morvex_pellon_update",
       .wantRenamed = true},
      {.name = "absolute key",
       .arrange = hashes({{(P() / "2.2.3.704" / "morvex_pellon_update").string(),
                           util::ComputeStrMd5("#!/bin/sh\nexit 0\n")}}),
       .wantErr = "file name leaves the version dir",
       .wantLog = "MD5 failed",
       .wantRenamed = true},
      {.name = "empty component",
       .arrange = hashes({{"config//hash_file", util::ComputeStrMd5("x")}}),
       .wantErr = "file name leaves the version dir",
       .wantLog = "MD5 failed",
       .wantRenamed = true},
      {.name = "not base64",
       .arrange = [this] { WriteHashFile("{not base64}"); },
       .wantErr = "illegal base64 data",
       .wantLog = "Decode hash file failed",
       .wantRenamed = true},
      {.name = "not an object",
       .arrange = [this] { WriteHashFile(base::Base64Encode("[\"update_install\"]")); },
       .wantErr = "not a JSON object",
       .wantLog = "Unmarshal hash file failed",
       .wantRenamed = true},
      {.name = "value not text",
       .arrange = [this] { WriteHashFile(base::Base64Encode(R"({"update_install": 5})")); },
       .wantErr = "is not a text",
       .wantLog = "Unmarshal hash file failed",
       .wantRenamed = true},
      {.name = "no hash file",
       .arrange = [this] { fs::remove(HashFile()); },
       .wantErr = "hash_file",
       .wantLog = "Read hash file failed"},
      {.name = "only a -bak directory",
       .arrange = [this] { fs::rename(VersionDir(), VersionDir(std::string(kVersion) + "-bak")); },
       .wantErr = "not found",
       .wantLog = "Not found target directory"},
      {.name = "a plain file of the name",
       .arrange =
           [this] {
             fs::remove_all(VersionDir());
             std::ofstream(VersionDir()) << "x";
           },
       .wantErr = "not found",
       .wantLog = "Not found target directory"},
      {.name = "a link of the name",
       .arrange =
           [this] {
             fs::rename(VersionDir(), P() / "elsewhere");
             fs::create_directory_symlink(P() / "elsewhere", VersionDir());
           },
       .wantErr = "not found",
       .wantLog = "Not found target directory"},
      {.name = "version ..",
       .arrange = [] {},
       .version = "..",
       .wantErr = "not found",
       .wantLog = "Not found target directory"},
      {.name = "version with a path",
       .arrange = [] {},
       .version = "2.2.3.704/../2.2.3.705",
       .wantErr = "not found",
       .wantLog = "Not found target directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    fs::remove_all(VersionDir(std::string(kVersion) + "-bak"));
    fs::remove_all(P() / "elsewhere");
    fs::remove(VersionFile());
    MakeVersionDir();
    c.arrange();

    auto script = checkLocalDirectory(c.version);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(script) << script.error().Message() << log_->Text();
      EXPECT_EQ(*script, ScriptPath());
      EXPECT_EQ(Read(VersionFile()), kVersion) << "the version alone, no line end";
      EXPECT_EQ(Mode(VersionFile()), 0600u);
      EXPECT_TRUE(fs::exists(HashFile()));
      EXPECT_EQ(log_->Count("msg=\"Check hash file success\""), 1u) << log_->Text();
    } else {
      ASSERT_FALSE(script);
      EXPECT_NE(script.error().Message().find(c.wantErr), std::string::npos)
          << script.error().Message();
      EXPECT_FALSE(fs::exists(VersionFile()));
      EXPECT_EQ(log_->Count(c.wantLog), 1u) << log_->Text();
      EXPECT_EQ(log_->Count("phase=CheckLocalDirectory"), log_->Count("level=")) << log_->Text();
    }
    if (c.wantRenamed) {
      EXPECT_FALSE(fs::exists(HashFile()));
      EXPECT_TRUE(fs::exists(Corrupted()));
    }
  }
}

TEST_F(LocalDirTest, VersionFileKeepsItsModeAndReplacesALink) {
  MakeVersionDir();
  std::ofstream(VersionFile()) << "2.2.3.704\n";
  fs::permissions(VersionFile(), static_cast<fs::perms>(0644));
  ASSERT_TRUE(checkLocalDirectory(kVersion));
  EXPECT_EQ(Read(VersionFile()), kVersion);
  EXPECT_EQ(Mode(VersionFile()), 0644u);

  // A link is replaced, not written through.
  fs::remove(VersionFile());
  std::ofstream(root_ / "target") << "keep";
  fs::permissions(root_ / "target", static_cast<fs::perms>(0666));
  fs::create_symlink(root_ / "target", VersionFile());
  ASSERT_TRUE(checkLocalDirectory(kVersion));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(VersionFile())));
  EXPECT_EQ(Read(VersionFile()), kVersion);
  EXPECT_EQ(Mode(VersionFile()), 0600u);
  EXPECT_EQ(Read(root_ / "target"), "keep");

  // A version file that cannot be written fails the check; the hash file was fine.
  fs::remove(VersionFile());
  fs::create_directories(VersionFile() / "busy");
  auto r = checkLocalDirectory(kVersion);
  ASSERT_FALSE(r);
  EXPECT_EQ(log_->Count("Write new version to version file failed"), 1u);
  EXPECT_TRUE(fs::exists(HashFile()));
}

TEST_F(LocalDirTest, RepeatAfterAFailedCheckFailsToReadTheHashFile) {
  MakeVersionDir();
  fs::remove(VersionDir() / "morvex-service");
  ASSERT_FALSE(checkLocalDirectory(kVersion));
  EXPECT_EQ(log_->Count("MD5 failed"), 1u);
  std::ofstream(VersionDir() / "morvex-service") << "agent";
  auto again = checkLocalDirectory(kVersion);
  ASSERT_FALSE(again);
  EXPECT_EQ(log_->Count("Read hash file failed"), 1u);
}

TEST_F(LocalDirTest, UpgradeAndRollbackHandTheScriptOver) {
  MakeVersionDir();
  ASSERT_TRUE(UpgradeWithLocalDir(kVersion, "KickUpgrade"));
  ASSERT_TRUE(updateWithLocalDir(kVersion, "KickRollback"));
  EXPECT_EQ(handedOver_, (std::vector<std::string>{ScriptPath() + " KickUpgrade",
                                                   ScriptPath() + " KickRollback"}))
      << "the marker is held during the hand-over";
  EXPECT_EQ(isUpdating().Load(), kNotUpdating);

  // Updating switched off refuses an upgrade, not a rollback.
  handedOver_.clear();
  SetUpdateSwitch(false);
  auto refused = UpgradeWithLocalDir(kVersion, "KickUpgrade");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUpdateIsDisabled()));
  EXPECT_EQ(log_->Count("Updating has been disabled due to configuration"), 1u);
  EXPECT_TRUE(updateWithLocalDir(kVersion, "KickRollback"));
  EXPECT_EQ(handedOver_, std::vector<std::string>{ScriptPath() + " KickRollback"});
  SetUpdateSwitch(true);

  // A failed check: no hand-over, no event, the marker released.
  handedOver_.clear();
  auto missing = UpgradeWithLocalDir("2.2.3.999", "KickUpgrade");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "not found");
  EXPECT_EQ(log_->Count("Check local directory failed"), 1u);
  EXPECT_TRUE(handedOver_.empty());
  EXPECT_EQ(isUpdating().Load(), kNotUpdating);
  EXPECT_TRUE(Events().empty());
}

TEST_F(LocalDirTest, UpgradeDuringAPeriodicRunIsRefusedWithAnEvent) {
  MakeVersionDir();
  ASSERT_TRUE(isUpdating().CompareAndSwap(kNotUpdating, "Periodic", nullptr));
  auto r = UpgradeWithLocalDir(kVersion, "KickUpgrade");
  EXPECT_EQ(isUpdating().Load(), "Periodic") << "the running routine keeps its marker";
  isUpdating().Store(kNotUpdating);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Another update routine is running");
  EXPECT_TRUE(handedOver_.empty());
  EXPECT_TRUE(fs::exists(HashFile())) << "not checked";
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].errmsg, "Another update routine is running");
  EXPECT_EQ(events[0].extrainfo, "another updateReason is Periodic");
  EXPECT_EQ(events[0].updateReason, "KickUpgrade");
}

}  // namespace
}  // namespace morvex::update
