// Package networkcategory: how this machine reaches the management server, as learnt by the
// provider that found the server's domain; one process-wide value. Depends on nothing of
// the project.
#pragma once

#include <string>
#include <string_view>

namespace morvex::networkcategory {

// A network category text: one of the values below.
using NetworkCategory = std::string;

inline constexpr std::string_view kVpc = "vpc";
inline constexpr std::string_view kClassic = "classic";
inline constexpr std::string_view kHybrid = "hybrid";
// What Get answers while no category (or an empty one) is stored.
inline constexpr std::string_view kUnknown = "unknown";

// The stored category, or "unknown".
NetworkCategory Get();
// Stores a category, replacing the previous one.
void Set(std::string_view category);

}  // namespace morvex::networkcategory
