// The small files the guard daemon reads: the agent's pid and version files and its own
// settings file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::daemon {

inline constexpr std::size_t kMaxSmallFile = 64 * 1024;

// The whole content of a regular file of at most kMaxSmallFile bytes that is valid UTF-8,
// opened without blocking (a FIFO is refused, not waited on) and, with noFollow, not
// through a symbolic link. Anything else is an error.
base::Result<std::string> read_small_file(const std::string& path, bool noFollow = false);

// The text as an unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<uint32_t> parse_pid(std::string_view text);

// The heart-beat interval the settings text names: an object with the member
// "heart_beat_interval" exactly once, or an array with that number as its only element;
// the number a whole one from 1 to 4294967295. Nothing for any other text.
std::optional<uint64_t> parse_extra_conf(std::string_view text);

}  // namespace morvex::daemon
