#include "common/instance/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/instance/instance.h"
#include "common/instance/test_support.h"

namespace morvex::instance {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class IdentityTest : public testsupport::HybridTree {};

constexpr const char* kPriKey =
    "-----BEGIN RSA PRIVATE KEY-----\nSECRETKEYBYTES\n-----END RSA PRIVATE KEY-----\n";
constexpr const char* kPubKey = "-----BEGIN PUBLIC KEY-----\nPUB\n-----END PUBLIC KEY-----\n";

TEST_F(IdentityTest, SaveInstanceInfoWritesExactOwnerOnlyFiles) {
  // Left from an earlier registration with wider rights, and a link planted at a name.
  Write("pri-key", "old");
  ::chmod((Hybrid() / "pri-key").c_str(), 0644);
  fs::path outside = root_ / "outside";
  std::ofstream(outside) << "untouched";
  fs::create_symlink(outside, Hybrid() / "region-id");

  ASSERT_TRUE(SaveInstanceInfo("mi-1", "001_fp", "cn-test", kPubKey, kPriKey, "vpc"));

  struct Want {
    const char* name;
    std::string content;
  };
  for (const Want& w : std::vector<Want>{{"instance-id", "mi-1"},
                                         {"region-id", "cn-test"},
                                         {"pub-key", kPubKey},
                                         {"pri-key", kPriKey},
                                         {"network-mode", "vpc"},
                                         {"machine-id", "001_fp"}}) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(Read(w.name), w.content) << "exact text, no line end added";
    EXPECT_EQ(Mode(w.name), 0600u);
    EXPECT_FALSE(fs::is_symlink(Hybrid() / w.name));
  }
  EXPECT_EQ(Read("../outside"), "untouched");
  EXPECT_TRUE(IsHybrid());
  EXPECT_EQ(ReadInstanceId(), "mi-1");
  EXPECT_EQ(ReadPriKey(), std::string(kPriKey).substr(0, std::string(kPriKey).size() - 1));
  // No temporary file stays behind.
  EXPECT_THAT(Entries(), ElementsAre("instance-id", "machine-id", "network-mode", "pri-key",
                                     "pub-key", "region-id"));
}

TEST_F(IdentityTest, APartialSaveIsUndoneAndReported) {
  // "network-mode" cannot be replaced: a directory that is not empty stands there.
  fs::create_directories(Hybrid() / "network-mode" / "inside");
  Write("hardwareHash", "{}");

  auto saved = SaveInstanceInfo("mi-1", "001_fp", "cn-test", kPubKey, kPriKey, "vpc");
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), HasSubstr("network-mode"));
  EXPECT_THAT(saved.error().Message(), Not(HasSubstr("SECRETKEYBYTES")));
  EXPECT_FALSE(IsHybrid());
  // Everything written before is gone again; what RemoveInstanceInfo keeps stays.
  EXPECT_THAT(Entries(), ElementsAre("hardwareHash", "network-mode"));
}

TEST_F(IdentityTest, RemoveInstanceInfoKeepsHardwareHashAndFormerFingerprint) {
  ASSERT_TRUE(SaveInstanceInfo("mi-1", "001_fp", "cn-test", kPubKey, kPriKey, ""));
  ASSERT_TRUE(SaveHardwareInfo("001_fp", {{"machine-id", "m"}}));
  Write("fingerprint", "001_old");
  RemoveInstanceInfo();
  EXPECT_FALSE(IsHybrid());
  EXPECT_THAT(Entries(), ElementsAre("fingerprint", "hardwareHash"));
  RemoveInstanceInfo();  // nothing left to remove: no error to report
}

TEST_F(IdentityTest, KilledWritesLeaveNothingBehindTheNextRegistrationOrDeregistration) {
  const std::vector<std::string> leftovers = {".instance-id.tmp-0123456789ab",
                                              ".pri-key.tmp-abcdefabcdef",
                                              ".hardwareHash.tmp-000000000000"};
  auto plant = [&] {
    for (const auto& name : leftovers) Write(name, "half");
    Write("unrelated.tmp-x", "keep");
  };
  plant();
  ASSERT_TRUE(SaveInstanceInfo("mi-1", "001_fp", "cn-test", kPubKey, kPriKey, "vpc"));
  EXPECT_THAT(Entries(), ElementsAre("instance-id", "machine-id", "network-mode", "pri-key",
                                     "pub-key", "region-id", "unrelated.tmp-x"));
  plant();
  RemoveInstanceInfo();
  EXPECT_THAT(Entries(), ElementsAre("unrelated.tmp-x"));
}

TEST_F(IdentityTest, OnlyAllSixFilesAreAWholeIdentity) {
  EXPECT_FALSE(IsWholeIdentity());
  ASSERT_TRUE(SaveInstanceInfo("mi-1", "001_fp", "cn-test", kPubKey, kPriKey, ""));
  EXPECT_TRUE(IsWholeIdentity()) << "an empty network mode is still a file";
  for (const char* name :
       {"region-id", "pub-key", "pri-key", "network-mode", "machine-id", "instance-id"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(SaveInstanceInfo("mi-1", "001_fp", "cn-test", kPubKey, kPriKey, ""));
    fs::remove(Hybrid() / name);
    EXPECT_FALSE(IsWholeIdentity());
  }
}

TEST_F(IdentityTest, FormerFingerprintFile) {
  EXPECT_EQ(ReadDiscardFingerprintFile(), "");
  EXPECT_FALSE(DeleteDiscardFingerprintFile()) << "removing a missing file is an error";
  Write("fingerprint", "  001_abc\n");
  EXPECT_EQ(ReadDiscardFingerprintFile(), "001_abc");
  ASSERT_TRUE(SaveFingerprint("001_abc"));
  EXPECT_EQ(Read("machine-id"), "001_abc");
  EXPECT_EQ(Mode("machine-id"), 0600u);
  ASSERT_TRUE(DeleteDiscardFingerprintFile());
  EXPECT_FALSE(fs::exists(Hybrid() / "fingerprint"));
}

TEST_F(IdentityTest, HardwareInfoFileFormat) {
  HwHash hash = {{"system-hash", "c3lz"}, {"bios-hash", "Ymlv"}, {"machine-id", "m-1"}};
  ASSERT_TRUE(SaveHardwareInfo("001_fp", hash));
  EXPECT_EQ(Read("hardwareHash"),
            R"({"Fingerprint":"001_fp","HardwareHash":{"bios-hash":"Ymlv","machine-id":"m-1",)"
            R"("system-hash":"c3lz"}})");
  EXPECT_EQ(Mode("hardwareHash"), 0600u);
  auto info = ReadHardwareInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Fingerprint, "001_fp");
  EXPECT_EQ(info->HardwareHash, hash);
}

TEST_F(IdentityTest, HardwareInfoDecoding) {
  struct Case {
    const char* content;
    bool ok;
    std::string fingerprint;
    HwHash hash;
  };
  std::vector<Case> cases = {
      {R"({"fingerprint":"001_a","hardwarehash":{"k":"v"}})", true, "001_a", {{"k", "v"}}},
      {R"({"FINGERPRINT":"001_b","Other":1})", true, "001_b", {}},
      {"null", true, "", {}},
      {"{}", true, "", {}},
      {R"({"Fingerprint":7})", false, "", {}},
      {R"({"HardwareHash":{"k":1}})", false, "", {}},
      {"[1]", false, "", {}},
      {"not json", false, "", {}},
  };
  EXPECT_FALSE(ReadHardwareInfo()) << "missing file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Write("hardwareHash", c.content);
    auto info = ReadHardwareInfo();
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->Fingerprint, c.fingerprint);
    EXPECT_EQ(info->HardwareHash, c.hash);
  }
}

}  // namespace
}  // namespace morvex::instance
