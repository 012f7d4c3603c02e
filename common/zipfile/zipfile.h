// Package zipfile: safe extraction of zip archives (plug-in and update packages). Entries
// that could reach outside the destination or plant links are refused, stored modes are
// masked to the permission bits. Depends on base and common/pathutil only.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace morvex::zipfile {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Returned when extraction stops because of its cancellation or its deadline.
const base::Error& ErrCanceled();          // "context canceled"
const base::Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Extracts the archive into dest, entry by entry in archive order. Before each entry the
// cancellation and the deadline are looked at (never during one entry's copy); files
// written so far stay. An entry with an absolute name, a ".." component, a backslash or
// a symbolic-link type is refused: extraction stops there with an error naming it, the
// entries before it written. Directories are created 0755; a file gets its stored
// permission bits (masked to 0777, applied when it is created), or 0644 when the entry
// has no unix attributes. Files are never written through an existing link. With sync
// each file is flushed to the disk before it is closed.
base::Result<void> UnzipContext(std::stop_token stop, Clock::time_point deadline,
                                const std::string& archive, const std::string& dest, bool sync);

// UnzipContext without cancellation or deadline.
base::Result<void> Unzip(const std::string& archive, const std::string& dest, bool sync);

}  // namespace morvex::zipfile
