// The fingerprint that names a managed instance towards the server, and the hardware hash it
// is tied to: a re-registration of the same machine keeps its fingerprint, a cloned or
// rebuilt machine gets a new one. Used only by registration (agent/hybrid).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/instance/identity.h"

namespace morvex::instance {

// The fingerprint format version, written "%03x_" in front of every fingerprint.
inline constexpr int kFingerprintFormatVersion = 1;
// "001_".
const std::string& fingerprintVersionPrefix();

// The hardware hash's keys.
inline constexpr const char* kMachineIdKey = "machine-id";
inline constexpr const char* kProcessorHashKey = "processor-hash";
inline constexpr const char* kMemoryHashKey = "memory-hash";
inline constexpr const char* kBiosHashKey = "bios-hash";
inline constexpr const char* kSystemHashKey = "system-hash";
inline constexpr const char* kHostnameInfoKey = "hostname-info";
inline constexpr const char* kIpAddressInfoKey = "ipaddress-info";
inline constexpr const char* kMacAddrInfoKey = "macaddr-info";
inline constexpr const char* kDiskInfoKey = "disk-info";

// The threshold (percent) registration passes to isSimilarHardwareHash; -1 turns the
// comparison off.
inline constexpr int kSimilarityThreshold = 40;

// Where the hardware facts come from; the defaults are the machine's own.
struct HardwareSources {
  std::vector<std::string> machineIdFiles = {"/var/lib/dbus/machine-id", "/etc/machine-id",
                                             "/sys/class/dmi/id/product_uuid"};
  std::string dmidecode = "/usr/sbin/dmidecode";
  std::string diskByUuidDir = "/dev/disk/by-uuid";
};

// Each program the hash runs gets this long before its process group is killed.
inline constexpr std::chrono::seconds kHardwareProgramTimeLimit{30};

// The operating system's machine id: the first of sources.machineIdFiles that can be read,
// trimmed. The error only when none can, that of the last.
base::Result<std::string> MachineID();
base::Result<std::string> MachineIDFrom(const std::vector<std::string>& files);

// The hardware address of the first interface (in the system's order) that has one, as
// lower-case two-digit hexadecimal bytes joined by ":"; "" when none has. An all-zero address
// (the loopback interface's) counts as none. The error when interfaces cannot be listed.
base::Result<std::string> FirstHardwareAddress();

// The nine facts; a source that fails gives "" for its key. Never fails.
HwHash ComputeHardwareHash(const HardwareSources& sources = {});

// The computation registration calls, replaceable (tests, other machines); by default
// ComputeHardwareHash() without error. Set it before registration runs.
using HwHashFunc = std::function<base::Result<HwHash>()>;
extern HwHashFunc CurrentHwHash;

// The fingerprint to register with: the saved one while the machine's hash is similar to
// the saved hash (three attempts, 5 s apart where the machine may still be settling), else a
// new one saved with the current hash. An error when no hash can be computed, the hash holds
// text that is not UTF-8, no random UUID can be made, or the new record cannot be saved.
base::Result<std::string> GenerateFingerprint();
// The same, never reusing the saved fingerprint.
base::Result<std::string> GenerateFingerprintIgnoreSavedHash();

// Whether current is the machine that saved was made on: same "machine-id" and either the
// same "ipaddress-info" or at least threshold percent of current's keys unchanged.
bool isSimilarHardwareHash(const HwHash& saved, const HwHash& current, int threshold);

// fingerprintVersionPrefix() + a random (version 4) UUID, lower-case, without dashes.
base::Result<std::string> generateUUID();

// A hash in its default text form: "map[" + "key:value" pairs in key order, blank-separated,
// + "]".
std::string HwHashText(const HwHash& hash);

// Tests only: what the waits between attempts do (an empty function restores sleeping).
void SetFingerprintSleepForTest(std::function<void(std::chrono::seconds)> sleep);

}  // namespace morvex::instance
