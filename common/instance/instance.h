// Package instance: the identity files of a managed instance (a machine outside the cloud
// registered with an activation code), kept in the shared "hybrid" directory: whether the
// machine is registered and the instance id, region id, network mode, private key and
// fingerprint it was registered with. This header is the read side every program uses;
// identity.h is the writing side and fingerprint.h the fingerprint with its hardware hash,
// used by registration. Depends on base, common/pathutil and common/log (the fingerprint's
// log lines) only; never on agent packages.
#pragma once

#include <string>

namespace morvex::instance {

// File names inside the hybrid directory.
inline constexpr const char* kInstanceIdFile = "instance-id";
inline constexpr const char* kRegionIdFile = "region-id";
inline constexpr const char* kPubKeyFile = "pub-key";
inline constexpr const char* kPriKeyFile = "pri-key";
inline constexpr const char* kNetworkModeFile = "network-mode";
inline constexpr const char* kMachineIdFile = "machine-id";

// True unless "instance-id" is known not to exist; any other failure to check it counts
// as present. False when the hybrid directory cannot be determined at all.
bool IsHybrid();

// The content of "instance-id", "region-id", "network-mode", "pri-key" and "machine-id"
// (the fingerprint), white space trimmed at both ends; empty when unreadable.
std::string ReadInstanceId();
std::string ReadRegionId();
std::string ReadNetworkMode();
std::string ReadPriKey();
std::string ReadFingerprint();

}  // namespace morvex::instance
