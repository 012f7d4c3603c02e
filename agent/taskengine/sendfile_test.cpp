#include "agent/taskengine/sendfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/taskengine/test_support.h"
#include "base/base64.h"
#include "common/util/core/util.h"

namespace morvex::taskengine {
namespace {

namespace fs = std::filesystem;

class SendFileTest : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "sendfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ServerTest::TearDown();
  }

  // A valid record for `name` in the test directory.
  models::SendFileTaskInfo Record(const std::string& name, const std::string& bytes = "hello\n") {
    models::SendFileTaskInfo info;
    info.TaskID = "f-1";
    info.Name = name;
    info.Destination = dir_;
    info.Content = base::Base64Encode(bytes);
    info.Signature = util::ComputeStrMd5(info.Content);
    info.Overwrite = true;
    return info;
  }
  // The one report doSendFile sent: its path and query.
  std::pair<std::string, std::string> Deliver(const models::SendFileTaskInfo& info) {
    server_.ClearRequests();
    doSendFile(info);
    std::vector<server::RecordedRequest> reports;
    for (const auto& r : server_.Requests()) {
      if (r.path == "/tarsk/api/v1/task/finish" || r.path == "/tarsk/api/v1/task/invalid") {
        reports.push_back(r);
      }
    }
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return {};
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(reports[0].body, "");
    EXPECT_THAT(reports[0].HeaderValue("Content-Type"), ::testing::StartsWith("text/plain"));
    return {reports[0].path, reports[0].query};
  }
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
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(SendFileTest, EveryRefusalHasItsCodeAndReport) {
  const std::string regular = Path("regular");
  std::ofstream(regular) << "x";
  const struct {
    const char* what;
    std::function<void(models::SendFileTaskInfo&)> change;
    const char* query;
  } cases[] = {
      {"empty name before empty content",
       [](auto& i) {
         i.Name = "";
         i.Content = "";
       },
       "taskId=f-1&taskType=sendfile&param=FileNameInvalid&value="},
      {"empty content", [](auto& i) { i.Content = ""; },
       "taskId=f-1&taskType=sendfile&param=EmptyFile&value="},
      {"not base64",
       [](auto& i) {
         i.Content = "aGk*";
         i.Signature = util::ComputeStrMd5(i.Content);
       },
       "taskId=f-1&taskType=sendfile&param=InvalidFileContent&value="},
      {"signature of the decoded bytes",
       [](auto& i) { i.Signature = util::ComputeStrMd5("hello\n"); }, nullptr},
      {"mode of two digits", [](auto& i) { i.Mode = "75"; },
       "taskId=f-1&taskType=sendfile&param=InvalidFileMode&value=75"},
      {"mode of five digits", [](auto& i) { i.Mode = "07555"; },
       "taskId=f-1&taskType=sendfile&param=InvalidFileMode&value=07555"},
      {"mode not octal", [](auto& i) { i.Mode = "0899"; },
       "taskId=f-1&taskType=sendfile&param=InvalidFileMode&value=0899"},
      {"signed mode", [](auto& i) { i.Mode = "+755"; },
       "taskId=f-1&taskType=sendfile&param=InvalidFileMode&value=%2B755"},
      {"destination is a file", [&](auto& i) { i.Destination = regular; },
       "taskId=f-1&status=Failed&taskType=sendfile&errorcode=4"},
  };
  for (const auto& c : cases) {
    auto info = Record("out");
    c.change(info);
    auto [path, query] = Deliver(info);
    if (c.query == nullptr) {
      EXPECT_EQ(path, "/tarsk/api/v1/task/invalid") << c.what;
      EXPECT_EQ(query,
                "taskId=f-1&taskType=sendfile&param=InvalidSignature&value=" + info.Signature)
          << c.what;
    } else {
      EXPECT_EQ(query, c.query) << c.what;
    }
    EXPECT_FALSE(fs::exists(Path("out"))) << c.what;
  }
  // Nothing but the one regular file: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SendFileTest, WritesContentModeAndCreatesDirectories) {
  auto info = Record("x/.././tool.sh", "#!/bin/sh\necho hi\n");
  info.Destination = dir_ + "/new/dirs";
  info.Mode = "4755";
  for (char& c : info.Signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto [path, query] = Deliver(info);
  EXPECT_EQ(path, "/tarsk/api/v1/task/finish");
  EXPECT_EQ(query, "taskId=f-1&status=Success&taskType=sendfile&errorcode=0");
  const std::string target = dir_ + "/new/dirs/tool.sh";
  EXPECT_EQ(Read(target), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ModeOf(target), 0755u) << "no set-user-id";
  EXPECT_EQ(ModeOf(dir_ + "/new"), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/new/dirs"), 0755u);

  info.Mode = "";
  EXPECT_EQ(sendFile(info), 0);
  EXPECT_EQ(ModeOf(target), 0644u);
  // A name whose directory does not exist: only the destination is created.
  info.Name = "missing/tool.sh";
  std::tie(path, query) = Deliver(info);
  EXPECT_EQ(query, "taskId=f-1&status=Failed&taskType=sendfile&errorcode=1");
}

TEST_F(SendFileTest, ANameMustStayBelowTheDestination) {
  const std::string dest = Path("dest");
  const struct {
    std::string name;
    const char* written;  // below dest; nullptr: refused
  } cases[] = {
      {"../x", nullptr},         {"a/../../x", nullptr}, {".", nullptr},
      {"a/..", nullptr},         {"..", nullptr},        {"./x/../../dest/y", "y"},
      {"a/../inside", "inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dest);
    auto info = Record(c.name, "payload");
    info.Destination = dest;
    auto [path, query] = Deliver(info);
    EXPECT_EQ(path, "/tarsk/api/v1/task/finish");
    if (c.written == nullptr) {
      EXPECT_EQ(query, "taskId=f-1&status=Failed&taskType=sendfile&errorcode=1");
      EXPECT_TRUE(fs::is_empty(dest)) << "nothing written";
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
          << "nothing beside the destination";
    } else {
      EXPECT_EQ(query, "taskId=f-1&status=Success&taskType=sendfile&errorcode=0");
      EXPECT_EQ(Read(dest + "/" + c.written), "payload");
    }
  }
  // Nothing climbs above the file system's root: there every name stays inside.
  auto rooted = Record("../" + dir_.substr(1) + "/rooted");
  rooted.Destination = "/";
  EXPECT_EQ(sendFile(rooted), sendfilecode::kSuccess);
  EXPECT_EQ(Read(Path("rooted")), "hello\n");
}

TEST_F(SendFileTest, ExistingEntriesWithAndWithoutOverwrite) {
  const std::string name = "a b&c";
  const std::string target = Path(name);
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  auto info = Record(name, "new");
  info.Overwrite = false;
  auto [path, query] = Deliver(info);
  EXPECT_EQ(path, "/tarsk/api/v1/task/invalid");
  EXPECT_EQ(query, "taskId=f-1&taskType=sendfile&param=FileExist&value=a+b%26c");
  EXPECT_EQ(Read(target), "old");

  // A dangling link counts as existing; with overwrite it is replaced, never followed.
  const std::string link = Path("link");
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), link.c_str()), 0);
  auto linked = Record("link", "through?");
  linked.Overwrite = false;
  EXPECT_EQ(sendFile(linked), sendfilecode::kFileExists);
  linked.Overwrite = true;
  EXPECT_EQ(sendFile(linked), 0);
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Read(link), "through?");

  info.Overwrite = true;
  info.Mode = "0640";
  EXPECT_EQ(sendFile(info), 0);
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(ModeOf(target), 0640u);
}

TEST_F(SendFileTest, OwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct stat st {};
  const std::string target = Path("owned");
  {
    // Both "root": no change at all, so a replaced file keeps its owner.
    std::ofstream(target) << "old";
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    auto info = Record("owned");
    info.Owner = "root";
    info.Group = "root";
    EXPECT_EQ(sendFile(info), 0);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // Owner "root" and no group: the group "root" is looked up and both are changed.
    info.Group = "";
    EXPECT_EQ(sendFile(info), 0);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  auto unknownOwner = Record("late", "written");
  unknownOwner.Owner = "no-such-user-i23";
  unknownOwner.Mode = "700";
  auto [path, query] = Deliver(unknownOwner);
  EXPECT_EQ(query, "taskId=f-1&taskType=sendfile&param=FileOwnerNotExist&value=no-such-user-i23");
  EXPECT_EQ(Read(Path("late")), "written") << "the file stays";
  EXPECT_EQ(ModeOf(Path("late")), 0700u);

  auto unknownGroup = Record("late2");
  unknownGroup.Owner = "root";
  unknownGroup.Group = "no-such-group-i23";
  std::tie(path, query) = Deliver(unknownGroup);
  EXPECT_EQ(query, "taskId=f-1&taskType=sendfile&param=FileGroupNotExist&value=no-such-group-i23");
  EXPECT_TRUE(fs::exists(Path("late2")));
}

}  // namespace
}  // namespace morvex::taskengine
