// The writing side of the identity files in the hybrid directory: storing and removing a
// registration, the fingerprint file, its former place, and the saved hardware record the
// fingerprint was made for. Written only by registration, deregistration and the start-up
// migration; every file is replaced whole, owner-only (see internal::ReplaceFile).
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace morvex::instance {

// Further file names inside the hybrid directory.
inline constexpr const char* kHardwareHashFile = "hardwareHash";
// The fingerprint's former place, read once by the start-up migration.
inline constexpr const char* kDiscardFingerprintFile = "fingerprint";

// A hardware hash: fact name ("machine-id", "processor-hash", ...) to value.
using HwHash = std::map<std::string, std::string>;

// The saved fingerprint with the hardware hash it was made for. In "hardwareHash" it is one
// JSON object {"Fingerprint": text, "HardwareHash": {name: text, ...}}.
struct HardwareInfo {
  std::string Fingerprint;
  HwHash HardwareHash;
};

// "" when "fingerprint" does not exist; else its content trimmed ("" when unreadable).
std::string ReadDiscardFingerprintFile();
// Removes "fingerprint": the error of finding the hybrid directory or of the removal.
base::Result<void> DeleteDiscardFingerprintFile();

// Removes "instance-id" (an earlier registration's, if any) and what interrupted writes left
// in the hybrid directory, then writes "region-id", "pub-key", "pri-key", "network-mode",
// "machine-id" and, last, "instance-id". A kill at any moment leaves either the whole set or
// one without "instance-id" (not registered). At the first file that cannot be written,
// what was written is removed again (as RemoveInstanceInfo does) and that file's error is
// returned. No error text holds a value.
base::Result<void> SaveInstanceInfo(const std::string& instanceId, const std::string& fingerprint,
                                    const std::string& regionId, const std::string& pubKeyPem,
                                    const std::string& priKeyPem, const std::string& networkMode);
// Whether all six files of a registration exist. "instance-id" with another missing is what
// an interrupted earlier write may have left: not a usable registration.
bool IsWholeIdentity();
// Writes "machine-id".
base::Result<void> SaveFingerprint(const std::string& fingerprint);
// Removes "instance-id", "machine-id", "region-id", "pub-key", "pri-key", "network-mode" in
// this order, then what interrupted writes left, ignoring errors; "hardwareHash" and
// "fingerprint" stay.
void RemoveInstanceInfo();

// Writes "hardwareHash" (the hash's keys in ascending order).
base::Result<void> SaveHardwareInfo(const std::string& fingerprint, const HwHash& hardwareHash);
// Reads and decodes "hardwareHash"; its two keys match without regard to letter case. The
// JSON value null reads as an empty record.
base::Result<HardwareInfo> ReadHardwareInfo();

}  // namespace morvex::instance
