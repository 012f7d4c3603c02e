#include "common/instance/fingerprint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "common/instance/internal.h"
#include "common/log/log.h"

namespace morvex::instance {
namespace {

struct Seams {
  std::mutex mu;
  std::function<void(std::chrono::seconds)> sleep;
};

Seams& TestSeams() {
  static Seams seams;
  return seams;
}

void Sleep(std::chrono::seconds d) {
  std::function<void(std::chrono::seconds)> sleep;
  {
    std::lock_guard lock(TestSeams().mu);
    sleep = TestSeams().sleep;
  }
  if (sleep) return sleep(d);
  std::this_thread::sleep_for(d);
}

constexpr std::chrono::seconds kAttemptWait{5};
constexpr int kAttempts = 3;

// Standard padded base64 of the MD5 digest of the program's standard output; "" when the
// program cannot start or does not succeed.
std::string commandOutputHash(const std::string& program, const std::vector<std::string>& args) {
  auto out = internal::Output(program, args, kHardwareProgramTimeLimit);
  if (!out) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(out->data(), out->size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string hostnameInfo() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The first IPv4 (or IPv4-mapped) address of any interface that is not a loopback address,
// in the system's order.
std::string primaryIpInfo() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, &v6.s6_addr[12], 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

bool AllValidUTF8(const HwHash& hash) {
  for (const auto& [key, value] : hash) {
    if (!utf8::IsValid(value)) return false;
  }
  return true;
}

std::string ValueOf(const HwHash& hash, const std::string& key) {
  auto it = hash.find(key);
  return it == hash.end() ? "" : it->second;
}

base::Result<std::string> generateFingerprint(bool ignoreSavedHash) {
  const log::FieldLogger& logger = log::GetLogger();
  HwHash current;
  std::optional<base::Error> hashErr;
  bool invalidText = false;
  bool savedWithFingerprint = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    savedWithFingerprint = false;
    base::Result<HwHash> computed = base::Fail(base::Error("no hardware hash computation"));
    if (CurrentHwHash) computed = CurrentHwHash();
    if (!computed) {
      hashErr = computed.error();
      Sleep(kAttemptWait);
      continue;
    }
    hashErr.reset();
    current = std::move(*computed);
    invalidText = !AllValidUTF8(current);
    if (invalidText) {
      Sleep(kAttemptWait);
      continue;
    }
    if (ignoreSavedHash) {
      logger.Info("Ignore saved hardwareInfo");
      break;
    }
    auto saved = ReadHardwareInfo();
    if (!saved) {
      logger.Errorf("read saved hardwareInfo failed: {}", saved.error().Message());
      continue;
    }
    if (saved->Fingerprint.empty()) {
      logger.Warn("No fingerprint detected in saved hardwareInfo, skipping retry...");
      break;
    }
    savedWithFingerprint = true;
    if (isSimilarHardwareHash(saved->HardwareHash, current, kSimilarityThreshold)) {
      logger.Info("Calculated hardware hash is same as saved one, returning fingerprint");
      return saved->Fingerprint;
    }
    logger.Warn(
        "Calculated hardware hash is different with saved one, retry to ensure the difference "
        "is not cause by the dependency has not been ready");
    Sleep(kAttemptWait);
  }

  if (hashErr) {
    logger.Errorf("Error while fetching hardware hashes from instance: {}", hashErr->Message());
    return base::Fail(*hashErr);
  }
  if (invalidText) {
    return base::Fail(base::Errorf("hardware hash generated contains invalid characters. {}",
                                   HwHashText(current)));
  }
  if (ignoreSavedHash) {
    logger.Info("Ignore saved hardwareInfo, refresh hardware info and generate a new fingerprint");
  } else if (savedWithFingerprint) {
    logger.Info(
        "Current hardwareInfo is different from saved hardwareInfo, generate a new "
        "fingerprint");
  } else {
    logger.Info("There is no saved hardwareInfo, generate a new fingerprint");
  }
  auto fingerprint = generateUUID();
  if (!fingerprint) return fingerprint;
  if (auto saved = SaveHardwareInfo(*fingerprint, current); !saved) {
    logger.Errorf("Save hardware hash failed: {}", saved.error().Message());
    return base::Fail(saved.error());
  }
  return fingerprint;
}

}  // namespace

HwHashFunc CurrentHwHash = [] { return base::Result<HwHash>(ComputeHardwareHash()); };

const std::string& fingerprintVersionPrefix() {
  static const std::string prefix = fmt::format("{:03x}_", kFingerprintFormatVersion);
  return prefix;
}

base::Result<std::string> MachineID() { return MachineIDFrom(HardwareSources{}.machineIdFiles); }

base::Result<std::string> MachineIDFrom(const std::vector<std::string>& files) {
  std::optional<base::Error> last;
  for (const auto& file : files) {
    auto text = base::ReadFile(file);
    if (text) return internal::TrimSpace(*text);
    last = text.error();
  }
  if (!last) return base::Fail(base::Error("no machine id source"));
  return base::Fail(*last);
}

base::Result<std::string> FirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Error::FromErrno("route ip+net"));
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    bool nonzero = false;
    for (size_t i = 0; i < len; ++i) nonzero = nonzero || ll->sll_addr[i] != 0;
    if (!nonzero) continue;
    for (size_t i = 0; i < len; ++i) {
      if (i > 0) found += ':';
      found += fmt::format("{:02x}", ll->sll_addr[i]);
    }
  }
  ::freeifaddrs(list);
  return found;
}

HwHash ComputeHardwareHash(const HardwareSources& sources) {
  HwHash hash;
  auto machineId = MachineIDFrom(sources.machineIdFiles);
  hash[kMachineIdKey] = machineId ? *machineId : "";
  hash[kProcessorHashKey] = commandOutputHash(sources.dmidecode, {"-t", "processor"});
  hash[kMemoryHashKey] = commandOutputHash(sources.dmidecode, {"-t", "memory"});
  hash[kBiosHashKey] = commandOutputHash(sources.dmidecode, {"-t", "bios"});
  hash[kSystemHashKey] = commandOutputHash(sources.dmidecode, {"-t", "system"});
  hash[kHostnameInfoKey] = hostnameInfo();
  hash[kIpAddressInfoKey] = primaryIpInfo();
  auto mac = FirstHardwareAddress();
  hash[kMacAddrInfoKey] = mac ? *mac : "";
  hash[kDiskInfoKey] = commandOutputHash("ls", {"-l", sources.diskByUuidDir});
  return hash;
}

base::Result<std::string> GenerateFingerprint() { return generateFingerprint(false); }
base::Result<std::string> GenerateFingerprintIgnoreSavedHash() { return generateFingerprint(true); }

bool isSimilarHardwareHash(const HwHash& saved, const HwHash& current, int threshold) {
  const log::FieldLogger& logger = log::GetLogger();
  if (threshold == -1) {
    logger.Info("Similarity check is disabled, skipping hardware comparison");
    return true;
  }
  if (saved.empty()) {
    logger.Errorf("Invalid saved hardware hash: {}", HwHashText(saved));
    return false;
  }
  if (current.empty()) {
    logger.Errorf("Invalid current hardware hash: {}", HwHashText(current));
    return false;
  }
  const std::string currentId = ValueOf(current, kMachineIdKey);
  const std::string savedId = ValueOf(saved, kMachineIdKey);
  if (currentId != savedId) {
    logger.Infof(
        "MachindId/UUID in current hardwareInfo[{}] is different from saved hardwareInfo[{}], "
        "it's a new instance.",
        currentId, savedId);
    return false;
  }
  constexpr const char* kIpName = "IP Address";
  const std::string currentIp = ValueOf(current, kIpAddressInfoKey);
  const std::string savedIp = ValueOf(saved, kIpAddressInfoKey);
  if (currentIp == savedIp) {
    logger.Infof("The '{}' value matches the registered machine configuration value.", kIpName);
    return true;
  }
  auto changed = [](const std::string& name, const std::string& now, const std::string& before) {
    return fmt::format(
        "The '{}' value ({}) has changed from the registered machine configuration value ({}).",
        name, now, before);
  };
  std::vector<std::string> mismatches = {changed(kIpName, currentIp, savedIp)};
  int matches = 0;
  for (const auto& [key, value] : current) {
    auto it = saved.find(key);
    if (it != saved.end() && it->second == value) {
      ++matches;
      logger.Infof("The '{}' value matches the registered machine configuration value.", key);
    } else if (key != kIpAddressInfoKey) {
      mismatches.push_back(changed(key, value, it == saved.end() ? "" : it->second));
    }
  }
  float similarity = static_cast<float>(matches) / static_cast<float>(current.size()) * 100;
  float limit = static_cast<float>(threshold);
  if (limit > similarity) {
    logger.Errorf(
        "The similarity[{:.2f}%] between current hardware and saved is less than the "
        "threshold[{:.2f}%], it's a new instance.",
        similarity, limit);
    for (const auto& m : mismatches) logger.Warn(m);
    return false;
  }
  return true;
}

base::Result<std::string> generateUUID() {
  auto b = base::NewUuidV4Bytes();
  if (!b) return base::Fail(base::Error("generate UUID: the system's random source failed"));
  return fingerprintVersionPrefix() + base::UuidHex(*b);
}

std::string HwHashText(const HwHash& hash) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, value] : hash) {
    if (!first) text += ' ';
    first = false;
    text += key + ":" + value;
  }
  return text + "]";
}

void SetFingerprintSleepForTest(std::function<void(std::chrono::seconds)> sleep) {
  std::lock_guard lock(TestSeams().mu);
  TestSeams().sleep = std::move(sleep);
}

}  // namespace morvex::instance
