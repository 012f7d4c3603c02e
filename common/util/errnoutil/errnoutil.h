// Package errnoutil: one-word phrases for Linux error numbers, and the test for a full disk,
// both looked up on an error's chain of causes. Depends on base only.
#pragma once

#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace morvex::errnoutil {

// Error number -> phrase (the C library's message, words capitalised and run together),
// for 1..132 except the unassigned 41 and 58. Filled on first use; read-only afterwards.
const std::unordered_map<int, std::string_view>& ErrnoPhrases();

// The phrase of the first error number on err's chain of causes; empty when the chain
// holds none or the number has no phrase.
std::string_view ErrnoPhrase(const base::Error& err);

// True when err or any error it wraps carries error number 28 (no space left on device).
bool IsNoEnoughSpaceError(const base::Error& err);

}  // namespace morvex::errnoutil
