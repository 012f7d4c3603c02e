#include "common/instance/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "common/instance/instance.h"
#include "common/instance/internal.h"
#include "common/pathutil/pathutil.h"
#include "common/util/jsonutil/bounded.h"

namespace morvex::instance {
namespace {

using internal::HybridFile;
using json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

base::Result<void> Write(const char* name, std::string_view data) {
  return internal::ReplaceFile(HybridFile(name), data);
}

base::Result<HardwareInfo> Decode(const std::string& text) {
  json doc = jsonutil::ParseBounded(text);
  if (doc.is_discarded()) return base::Fail(base::Error("invalid JSON"));
  HardwareInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("cannot decode a JSON {} as HardwareInfo", doc.type_name()));
  }
  for (const auto& [key, value] : doc.items()) {
    if (EqualFold(key, "Fingerprint")) {
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return base::Fail(
            base::Errorf("cannot decode a JSON {} as Fingerprint", value.type_name()));
      }
      info.Fingerprint = value.get<std::string>();
    } else if (EqualFold(key, "HardwareHash")) {
      if (value.is_null()) continue;
      if (!value.is_object()) {
        return base::Fail(
            base::Errorf("cannot decode a JSON {} as HardwareHash", value.type_name()));
      }
      HwHash hash;
      for (const auto& [name, v] : value.items()) {
        if (v.is_null()) {
          hash[name];
          continue;
        }
        if (!v.is_string()) {
          return base::Fail(
              base::Errorf("cannot decode a JSON {} as HardwareHash[{}]", v.type_name(), name));
        }
        hash[name] = v.get<std::string>();
      }
      info.HardwareHash = std::move(hash);
    }
  }
  return info;
}

// The files of a registration; "instance-id", which makes the machine a managed instance,
// is written last and removed first.
constexpr const char* kIdentityFiles[] = {kRegionIdFile,    kPubKeyFile,    kPriKeyFile,
                                          kNetworkModeFile, kMachineIdFile, kInstanceIdFile};

// Temporaries of writes a kill cut short.
void RemoveIdentityTemporaries() {
  for (const char* name : kIdentityFiles) {
    if (std::string path = HybridFile(name); !path.empty()) base::RemoveReplaceTemporaries(path);
  }
  if (std::string path = HybridFile(kHardwareHashFile); !path.empty()) {
    base::RemoveReplaceTemporaries(path);
  }
}

}  // namespace

std::string ReadDiscardFingerprintFile() { return internal::ReadTrimmed(kDiscardFingerprintFile); }

base::Result<void> DeleteDiscardFingerprintFile() {
  auto dir = pathutil::GetHybridPath();
  if (!dir) return base::Fail(dir.error());
  std::string path = pathutil::Join(*dir, kDiscardFingerprintFile);
  if (::unlink(path.c_str()) != 0) return base::Fail(base::Error::FromErrno("remove " + path));
  return {};
}

bool IsWholeIdentity() {
  for (const char* name : kIdentityFiles) {
    std::string path = HybridFile(name);
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) return false;
  }
  return true;
}

base::Result<void> SaveInstanceInfo(const std::string& instanceId, const std::string& fingerprint,
                                    const std::string& regionId, const std::string& pubKeyPem,
                                    const std::string& priKeyPem, const std::string& networkMode) {
  RemoveIdentityTemporaries();
  // Whatever "instance-id" stands there belongs to an earlier set: until the new set is
  // whole, the machine is not registered.
  if (std::string path = HybridFile(kInstanceIdFile); !path.empty()) (void)::unlink(path.c_str());
  const std::vector<std::pair<const char*, const std::string*>> files = {
      {kRegionIdFile, &regionId},     {kPubKeyFile, &pubKeyPem},
      {kPriKeyFile, &priKeyPem},      {kNetworkModeFile, &networkMode},
      {kMachineIdFile, &fingerprint}, {kInstanceIdFile, &instanceId},
  };
  for (const auto& [name, value] : files) {
    if (auto written = Write(name, *value); !written) {
      RemoveInstanceInfo();
      return written;
    }
  }
  return {};
}

base::Result<void> SaveFingerprint(const std::string& fingerprint) {
  return Write(kMachineIdFile, fingerprint);
}

void RemoveInstanceInfo() {
  for (const char* name : {kInstanceIdFile, kMachineIdFile, kRegionIdFile, kPubKeyFile, kPriKeyFile,
                           kNetworkModeFile}) {
    std::string path = HybridFile(name);
    if (!path.empty()) (void)::unlink(path.c_str());
  }
  RemoveIdentityTemporaries();
}

base::Result<void> SaveHardwareInfo(const std::string& fingerprint, const HwHash& hardwareHash) {
  json hash = json::object();
  for (const auto& [name, value] : hardwareHash) hash[name] = value;
  json doc = json::object();
  doc["Fingerprint"] = fingerprint;
  doc["HardwareHash"] = std::move(hash);
  std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  return Write(kHardwareHashFile, text);
}

base::Result<HardwareInfo> ReadHardwareInfo() {
  std::string path = HybridFile(kHardwareHashFile);
  if (path.empty()) return base::Fail(base::Error("the hybrid directory is unknown"));
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto info = Decode(*text);
  if (!info) return base::Fail(base::Wrapf(info.error(), "decode {}", path));
  return info;
}

}  // namespace morvex::instance
