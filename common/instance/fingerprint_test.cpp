#include "common/instance/fingerprint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "common/instance/test_support.h"

namespace morvex::instance {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Nine facts as a machine would give them.
HwHash Machine() {
  return {{"machine-id", "mid"},
          {"processor-hash", "p"},
          {"memory-hash", "m"},
          {"bios-hash", "b"},
          {"system-hash", "s"},
          {"hostname-info", "host"},
          {"ipaddress-info", "10.0.0.1"},
          {"macaddr-info", "aa:bb"},
          {"disk-info", "d"}};
}

// Machine() with the address changed and the named keys changed too.
HwHash Changed(std::initializer_list<const char*> keys) {
  HwHash h = Machine();
  h["ipaddress-info"] = "10.0.0.2";
  for (const char* k : keys) h[k] += "-changed";
  return h;
}

class SimilarityTest : public testsupport::HybridTree {};

TEST_F(SimilarityTest, Table) {
  struct Case {
    const char* name;
    HwHash saved;
    HwHash current;
    int threshold;
    bool similar;
  };
  HwHash noIp = Machine();
  noIp["ipaddress-info"] = "";
  HwHash otherId = Machine();
  otherId["machine-id"] = "other";
  HwHash missingId = Machine();
  missingId.erase("machine-id");
  std::vector<Case> cases = {
      {"same machine", Machine(), Machine(), 40, true},
      {"same id and address, the rest changed", Machine(),
       [] {
         HwHash h = Changed({"processor-hash", "memory-hash", "bios-hash", "system-hash",
                             "hostname-info", "macaddr-info", "disk-info"});
         h["ipaddress-info"] = "10.0.0.1";
         return h;
       }(),
       40, true},
      {"both without an address", noIp, noIp, 40, true},
      {"other machine id", Machine(), otherId, 40, false},
      {"machine id missing on one side", Machine(), missingId, 40, false},
      {"address and four other keys changed: 4 of 9 match (44.44 %)", Machine(),
       Changed({"processor-hash", "memory-hash", "bios-hash", "system-hash"}), 40, true},
      {"address and five other keys changed: 3 of 9 match (33.33 %)", Machine(),
       Changed({"processor-hash", "memory-hash", "bios-hash", "system-hash", "hostname-info"}), 40,
       false},
      {"the same with a threshold of 33", Machine(),
       Changed({"processor-hash", "memory-hash", "bios-hash", "system-hash", "hostname-info"}), 33,
       true},
      {"empty saved hash", {}, Machine(), 40, false},
      {"empty current hash", Machine(), {}, 40, false},
      {"check disabled, even for empty hashes", {}, {}, -1, true},
      {"threshold 0", Machine(), Changed({"processor-hash"}), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSimilarHardwareHash(c.saved, c.current, c.threshold), c.similar);
  }
}

TEST_F(SimilarityTest, LogsTheSimilarityAndEveryChangedKeyOnce) {
  HwHash saved = Machine();
  saved.erase("disk-info");  // a key missing from the saved hash counts as changed
  HwHash current = Changed({"processor-hash", "memory-hash", "bios-hash", "system-hash",
                            "hostname-info", "macaddr-info"});
  ASSERT_FALSE(isSimilarHardwareHash(saved, current, 40));
  auto similarity = Log().Matching("The similarity[");
  ASSERT_THAT(similarity, SizeIs(1));
  EXPECT_THAT(similarity[0], HasSubstr("level=error"));
  EXPECT_THAT(similarity[0],
              HasSubstr("The similarity[11.11%] between current hardware and saved is less than "
                        "the threshold[40.00%], it's a new instance."));
  std::vector<std::string> warnings;
  for (const auto& line : Log().Matching("has changed from")) {
    EXPECT_THAT(line, HasSubstr("level=warning"));
    warnings.push_back(line);
  }
  ASSERT_THAT(warnings, SizeIs(8));
  EXPECT_THAT(warnings[0], HasSubstr("The 'IP Address' value (10.0.0.2) has changed from the "
                                     "registered machine configuration value (10.0.0.1)."));
  // Then the other keys in key order, the address not again.
  EXPECT_THAT(warnings[1], HasSubstr("The 'bios-hash' value (b-changed) has changed"));
  EXPECT_THAT(warnings[2], HasSubstr("The 'disk-info' value (d) has changed from the registered "
                                     "machine configuration value ()."));
  for (const auto& w : warnings) EXPECT_THAT(w, ::testing::Not(HasSubstr("ipaddress-info")));
  EXPECT_THAT(Log().Matching("The 'machine-id' value matches"), SizeIs(1));
}

TEST_F(SimilarityTest, DifferentMachineIdIsLoggedWithBothValues) {
  HwHash current = Machine();
  current["machine-id"] = "new";
  EXPECT_FALSE(isSimilarHardwareHash(Machine(), current, 40));
  EXPECT_THAT(Log().Matching("MachindId/UUID in current hardwareInfo[new] is different from "
                             "saved hardwareInfo[mid], it's a new instance."),
              SizeIs(1));
}

// generateFingerprint with a scripted hash source and recorded waits.
class FingerprintTest : public testsupport::HybridTree {
 protected:
  void SetUp() override {
    HybridTree::SetUp();
    saved_ = CurrentHwHash;
    SetFingerprintSleepForTest([this](std::chrono::seconds d) { sleeps_.push_back(d.count()); });
  }
  void TearDown() override {
    CurrentHwHash = saved_;
    SetFingerprintSleepForTest({});
    HybridTree::TearDown();
  }
  // Each computation answers the next of the given results (the last repeats).
  void Script(std::vector<base::Result<HwHash>> results) {
    CurrentHwHash = [this, results] {
      size_t i = std::min(calls_, results.size() - 1);
      ++calls_;
      return results[i];
    };
  }

  HwHashFunc saved_;
  size_t calls_ = 0;
  std::vector<int64_t> sleeps_;
};

TEST_F(FingerprintTest, FirstRegistrationMakesAndSavesANewFingerprint) {
  Script({Machine()});
  auto fp = GenerateFingerprint();
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_THAT(*fp, MatchesRegex("001_[0-9a-f]{32}"));
  EXPECT_EQ(fp->size(), 36u);
  // The saved record cannot be read: three computations without waiting.
  EXPECT_EQ(calls_, 3u);
  EXPECT_THAT(sleeps_, IsEmpty());
  EXPECT_THAT(Log().Matching("read saved hardwareInfo failed: "), SizeIs(3));
  EXPECT_THAT(Log().Matching("There is no saved hardwareInfo, generate a new fingerprint"),
              SizeIs(1));
  auto info = ReadHardwareInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Fingerprint, *fp);
  EXPECT_EQ(info->HardwareHash, Machine());
}

TEST_F(FingerprintTest, AnUnchangedMachineKeepsItsFingerprint) {
  ASSERT_TRUE(SaveHardwareInfo("001_saved", Machine()));
  const std::string before = Read("hardwareHash");
  ::chmod((Hybrid() / "hardwareHash").c_str(), 0400);  // would show a rewrite
  Script({Changed({"disk-info"})});                    // similar: 7 of 9 keys match
  auto fp = GenerateFingerprint();
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, "001_saved");
  EXPECT_EQ(calls_, 1u);
  EXPECT_THAT(sleeps_, IsEmpty());
  EXPECT_EQ(Read("hardwareHash"), before);
  EXPECT_EQ(Mode("hardwareHash"), 0400u);
  EXPECT_THAT(Log().Matching("Calculated hardware hash is same as saved one, returning "
                             "fingerprint"),
              SizeIs(1));
}

TEST_F(FingerprintTest, ADifferentMachineIsCheckedThreeTimesThenGetsANewFingerprint) {
  ASSERT_TRUE(SaveHardwareInfo("001_saved", Machine()));
  HwHash other = Machine();
  other["machine-id"] = "clone";
  Script({other});
  auto fp = GenerateFingerprint();
  ASSERT_TRUE(fp);
  EXPECT_NE(*fp, "001_saved");
  EXPECT_EQ(calls_, 3u);
  EXPECT_THAT(sleeps_, ElementsAre(5, 5, 5)) << "the wait comes after the third attempt too";
  EXPECT_THAT(Log().Matching("Calculated hardware hash is different with saved one, retry to "
                             "ensure the difference is not cause by the dependency has not "
                             "been ready"),
              SizeIs(3));
  EXPECT_THAT(Log().Matching("Current hardwareInfo is different from saved hardwareInfo, "
                             "generate a new fingerprint"),
              SizeIs(1));
  EXPECT_EQ(ReadHardwareInfo()->Fingerprint, *fp);
  EXPECT_EQ(ReadHardwareInfo()->HardwareHash, other);
}

TEST_F(FingerprintTest, AMachineThatSettlesOnTheSecondAttemptKeepsItsFingerprint) {
  ASSERT_TRUE(SaveHardwareInfo("001_saved", Machine()));
  HwHash early = Machine();
  early["machine-id"] = "";  // not readable yet
  Script({early, Machine()});
  auto fp = GenerateFingerprint();
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, "001_saved");
  EXPECT_EQ(calls_, 2u);
  EXPECT_THAT(sleeps_, ElementsAre(5));
}

TEST_F(FingerprintTest, ASavedRecordWithoutFingerprintStopsTheAttempts) {
  Write("hardwareHash", R"({"Fingerprint":"","HardwareHash":{}})");
  Script({Machine()});
  auto fp = GenerateFingerprint();
  ASSERT_TRUE(fp);
  EXPECT_EQ(calls_, 1u);
  EXPECT_THAT(Log().Matching("No fingerprint detected in saved hardwareInfo, skipping retry..."),
              SizeIs(1));
  EXPECT_THAT(Log().Matching("There is no saved hardwareInfo, generate a new fingerprint"),
              SizeIs(1));
}

TEST_F(FingerprintTest, IgnoringTheSavedHashAlwaysMakesANewOne) {
  ASSERT_TRUE(SaveHardwareInfo("001_saved", Machine()));
  Script({Machine()});
  auto fp = GenerateFingerprintIgnoreSavedHash();
  ASSERT_TRUE(fp);
  EXPECT_NE(*fp, "001_saved");
  EXPECT_EQ(calls_, 1u);
  EXPECT_THAT(Log().Matching("Ignore saved hardwareInfo, refresh hardware info and generate a "
                             "new fingerprint"),
              SizeIs(1));
  EXPECT_EQ(ReadHardwareInfo()->Fingerprint, *fp);
}

TEST_F(FingerprintTest, FailingOrInvalidHashes) {
  {
    Script({base::Fail(base::Error("dmidecode gone"))});
    auto fp = GenerateFingerprint();
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().Message(), "dmidecode gone");
    EXPECT_THAT(sleeps_, ElementsAre(5, 5, 5));
    EXPECT_THAT(Log().Matching("Error while fetching hardware hashes from instance: dmidecode "
                               "gone"),
                SizeIs(1));
  }
  {
    calls_ = 0;
    sleeps_.clear();
    Script({HwHash{{"hostname-info", "bad\xff"}, {"machine-id", "m"}}});
    auto fp = GenerateFingerprint();
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().Message(),
              "hardware hash generated contains invalid characters. map[hostname-info:bad\xff "
              "machine-id:m]");
    EXPECT_EQ(calls_, 3u);
  }
  {
    // A failure that clears up on the last attempt is no failure.
    calls_ = 0;
    Script({base::Fail(base::Error("not yet")), base::Fail(base::Error("not yet")), Machine()});
    EXPECT_TRUE(GenerateFingerprint());
  }
}

TEST_F(FingerprintTest, ASaveFailureFailsTheFingerprint) {
  fs::create_directories(Hybrid() / "hardwareHash" / "inside");
  Script({Machine()});
  auto fp = GenerateFingerprint();
  ASSERT_FALSE(fp);
  EXPECT_THAT(Log().Matching("Save hardware hash failed: write "), SizeIs(1));
}

TEST(GenerateUUIDTest, RandomVersion4) {
  auto a = generateUUID();
  auto b = generateUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fingerprintVersionPrefix(), "001_");
  // xxxxxxxx xxxx 4xxx [89ab]xxx xxxxxxxxxxxx
  EXPECT_THAT(*a, MatchesRegex("001_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
}

// The default computation against a temporary tree of sources.
class HardwareHashTest : public testsupport::HybridTree {
 protected:
  std::string Base64Md5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  }
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = root_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
};

TEST_F(HardwareHashTest, MachineIdFallsBackInOrder) {
  fs::path a = root_ / "a", b = root_ / "b", c = root_ / "c";
  std::ofstream(b) << "  id-from-b\n";
  std::ofstream(c) << "id-from-c";
  EXPECT_EQ(*MachineIDFrom({a.string(), b.string(), c.string()}), "id-from-b");
  EXPECT_EQ(*MachineIDFrom({a.string(), c.string()}), "id-from-c");
  auto none = MachineIDFrom({a.string(), (root_ / "d").string()});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr((root_ / "d").string())) << "the last error";
}

TEST_F(HardwareHashTest, NineFactsWithFailingSourcesEmpty) {
  HardwareSources sources;
  sources.machineIdFiles = {(root_ / "missing").string()};
  // Prints its arguments; "-t memory" fails; stderr is not part of the hash.
  sources.dmidecode =
      Script("dmidecode", "echo \"table $2\"; echo noise >&2; [ \"$2\" != memory ] || exit 3");
  sources.diskByUuidDir = (root_ / "no-such-dir").string();
  HwHash h = ComputeHardwareHash(sources);
  EXPECT_THAT(h, SizeIs(9));
  EXPECT_EQ(h["machine-id"], "");
  EXPECT_EQ(h["processor-hash"], Base64Md5("table processor\n"));
  EXPECT_EQ(h["bios-hash"], Base64Md5("table bios\n"));
  EXPECT_EQ(h["system-hash"], Base64Md5("table system\n"));
  EXPECT_EQ(h["processor-hash"].size(), 24u);
  EXPECT_EQ(h["memory-hash"], "") << "a non-zero exit";
  EXPECT_EQ(h["disk-info"], "") << "ls of a missing directory fails";
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(h["hostname-info"], host);
  EXPECT_THAT(h["macaddr-info"], MatchesRegex("|([0-9a-f]{2}:)+[0-9a-f]{2}"));
  EXPECT_NE(h["macaddr-info"], "00:00:00:00:00:00");
  EXPECT_THAT(h["ipaddress-info"], MatchesRegex("|[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_THAT(h["ipaddress-info"], ::testing::Not(::testing::StartsWith("127.")));

  // A program that cannot start gives the empty text as well.
  sources.dmidecode = (root_ / "absent").string();
  fs::create_directories(root_ / "uuids");
  sources.diskByUuidDir = (root_ / "uuids").string();
  h = ComputeHardwareHash(sources);
  EXPECT_EQ(h["processor-hash"], "");
  EXPECT_EQ(h["disk-info"], Base64Md5("total 0\n"));
}

}  // namespace
}  // namespace morvex::instance
