#include "agent/inventory/instance/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "common/httpbase/user_agent.h"
#include "common/requester/requester.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::inventory::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstanceIdPath = "/latest/meta-data/instance-id";
constexpr const char* kRolePath = "/latest/meta-data/quib/security-credentials/";
constexpr const char* kNetnsChildEnv = "INVENTORY_INSTANCE_TEST_NETNS";

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

class InstanceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    util::SetInstanceFactsClockForTest([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
    md_.ExportAddress();
    md_.SetBody(kInstanceIdPath, "i-test42");
    root_ = fs::temp_directory_path() / ("instance_test." + std::to_string(::getpid()));
    fs::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc/os-release") << "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n";
    osutil::SetRootForTest(root_.string());
  }
  void TearDown() override {
    osutil::SetRootForTest("");
    util::SetInstanceFactsClockForTest({});
    util::ResetInstanceFactsForTest();
    requester::ResetForTest();
    fs::remove_all(root_);
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  metadata::FakeMetadataService md_;
  fs::path root_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(InstanceInfoTest, FillsEveryFieldAndFallsBackForTheRole) {
  const struct {
    const char* name;
    metadata::Reply role;
    std::string want;
  } cases[] = {
      {"role present", {200, "AppRole"}, "AppRole"},
      {"no role", {404, ""}, ""},
      {"metadata failing", {500, "oops"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ResetInstanceFactsForTest();
    md_.Set(kRolePath, c.role);
    auto info = GetInstanceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->InstanceId, "i-test42");
    EXPECT_EQ(info->AgentName, "morvexPellon");
    EXPECT_EQ(info->AgentVersion, httpbase::AgentVersion());
    EXPECT_EQ(info->ComputerName, HostName());
    EXPECT_EQ(info->PlatformName, "ubuntu");
    EXPECT_EQ(info->PlatformType, "linux");
    EXPECT_EQ(info->PlatformVersion, "22.04");
    EXPECT_EQ(info->ResourceType, "Fyx.Instance");
    EXPECT_EQ(info->IpAddress, osutil::ExternalIP().value_or(""));
    EXPECT_EQ(info->QuibRole, c.want);
  }
}

TEST_F(InstanceInfoTest, RoleNameIsReadAgainAfterFiveHours) {
  md_.SetBody(kRolePath, "First");
  ASSERT_EQ(GetInstanceInfo()->QuibRole, "First");
  md_.SetBody(kRolePath, "Second");
  Advance(18000s - 1s);
  EXPECT_EQ(GetInstanceInfo()->QuibRole, "First");
  EXPECT_EQ(md_.CountFor(kRolePath), 1u);
  Advance(1s);
  EXPECT_EQ(GetInstanceInfo()->QuibRole, "Second");
  EXPECT_EQ(md_.CountFor(kRolePath), 2u);
}

TEST_F(InstanceInfoTest, UnknownFactsFallBack) {
  // A release file that can't be read, a metadata service that doesn't answer.
  fs::remove(root_ / "etc/os-release");
  fs::create_directory(root_ / "etc/os-release");
  md_.Set(kInstanceIdPath, {503, ""});
  md_.Set(kRolePath, {404, ""});
  auto info = GetInstanceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->InstanceId, "unknown");
  EXPECT_EQ(info->PlatformName, "");
  EXPECT_EQ(info->PlatformVersion, "NotAvailable");
  EXPECT_EQ(info->QuibRole, "");
  EXPECT_EQ(info->AgentName, "morvexPellon");
}

// Runs in a network namespace of its own, where only the loopback interface exists.
TEST(InstanceInfoNetnsTest, OnlyLoopbackLeavesTheAddressEmpty) {
  if (std::getenv(kNetnsChildEnv) != nullptr) {
    auto info = GetInstanceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->IpAddress, "");
    EXPECT_EQ(info->InstanceId, "unknown");
    EXPECT_EQ(info->QuibRole, "");
    return;
  }
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no network namespace to be had";
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = std::string(kNetnsChildEnv) +
                          "=1 MORVEX_PELLON_METADATA_ADDRESS=127.0.0.1:9 unshare -rn '" + self +
                          "' --gtest_filter=InstanceInfoNetnsTest.* 2>&1";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(child), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace morvex::inventory::instance
