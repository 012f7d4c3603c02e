#include "common/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/pathutil/pathutil.h"

namespace morvex::instance {
namespace {

namespace fs = std::filesystem;

// A temporary install tree: P/D/morvex-service is the running executable, so the hybrid
// directory is P/hybrid.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "instance-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "1.0.0.1");
    pathutil::SetExecutablePathForTest((root_ / "1.0.0.1" / "morvex-service").string());
  }
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(root_ / "hybrid");
    std::ofstream(root_ / "hybrid" / name, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(InstanceTest, IsHybridFollowsTheInstanceIdFileOnly) {
  EXPECT_FALSE(IsHybrid());
  Write("region-id", "cn-test");
  EXPECT_FALSE(IsHybrid()) << "only instance-id counts";
  Write("instance-id", "");
  EXPECT_TRUE(IsHybrid()) << "an empty file still exists";
  EXPECT_EQ(ReadInstanceId(), "");
  fs::remove(root_ / "hybrid" / "instance-id");
  EXPECT_FALSE(IsHybrid());
}

TEST_F(InstanceTest, AnUncheckableInstanceIdCountsAsPresent) {
  fs::create_directories(root_ / "hybrid");
  // A link to itself: checking it fails with a loop, not with "does not exist".
  fs::create_symlink("instance-id", root_ / "hybrid" / "instance-id");
  EXPECT_TRUE(IsHybrid());
  EXPECT_EQ(ReadInstanceId(), "");
}

TEST_F(InstanceTest, ReadsTrimTheFiles) {
  struct Case {
    const char* file;
    std::string (*read)();
    std::string content;
    std::string want;
  };
  std::vector<Case> cases = {
      {"instance-id", ReadInstanceId, "mi-0123\n", "mi-0123"},
      {"region-id", ReadRegionId, " \tcn-test\r\n", "cn-test"},
      {"network-mode", ReadNetworkMode, "vpc", "vpc"},
      {"pri-key", ReadPriKey,
       "\n-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----"},
      {"machine-id", ReadFingerprint, "001_0123456789abcdef0123456789abcdef  \n",
       "001_0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.read(), "") << "missing file";
    Write(c.file, c.content);
    EXPECT_EQ(c.read(), c.want);
  }
  // The fingerprint lives in "machine-id", not in the former "fingerprint" file.
  Write("fingerprint", "001_old");
  EXPECT_EQ(ReadFingerprint(), "001_0123456789abcdef0123456789abcdef");
}

TEST_F(InstanceTest, AnUnreadableFileReadsEmpty) {
  fs::create_directories(root_ / "hybrid" / "pri-key");  // a directory cannot be read
  EXPECT_EQ(ReadPriKey(), "");
}

}  // namespace
}  // namespace morvex::instance
