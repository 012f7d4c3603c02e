// Safe extraction of zip archives (plug-in, update and installer packages). Entries that could
// reach outside the destination or plant links are refused, stored modes are masked to the
// permission bits. Its own library (base_zipfile), so that only its users link libzip.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace morvex::zipfile {

// Extracts the archive into dest, entry by entry in archive order. The context is looked at
// before each entry and before each block of an entry's copy: once it has ended, extraction
// stops with base::ErrCanceled or base::ErrDeadlineExceeded. An entry whose copy fails or is
// stopped (a read or write error, a full disk, the context) is removed; the files written
// before it stay. An entry with an absolute name, a ".." component, a backslash or a
// symbolic-link type, and a file entry naming the destination itself ("."), is refused:
// extraction stops there with an error naming it, the entries before it written (a directory
// entry "./" makes the destination). Directories are created 0755; a file gets its stored
// permission bits (masked to 0777, applied when it is created), or 0644 when the entry has no
// unix attributes. Files are never written through an existing link, nor below a link to a
// directory that stands inside the destination (the destination itself may be one). With sync
// each file is flushed to the disk before it is closed.
base::Result<void> UnzipContext(const base::Context& ctx, const std::string& archive,
                                const std::string& dest, bool sync);

// "not a valid zip file": the cause of every failure to open a file that is not a zip archive
// (an empty file included); compare with Is().
const base::Error& ErrFormat();

// Reads one file entry of the archive whole. Names are compared cleaned ("./config.json" and
// "config.json" are one name; directories never match). The context is looked at before each
// entry. No such entry: an error with errno ENOENT. An entry of more than maxSize bytes is
// refused without reading it past that size.
base::Result<std::string> PeekFileContext(const base::Context& ctx, const std::string& archive,
                                          const std::string& name, std::size_t maxSize);

// UnzipContext with a context that never ends.
base::Result<void> Unzip(const std::string& archive, const std::string& dest, bool sync);

// The cleaned names ("./a//b" is "a/b") of the archive's file entries, in archive order;
// directory entries are left out.
base::Result<std::vector<std::string>> FileEntryNames(const std::string& archive);

// The cleaned names of all the archive's entries, directories included ("./dir/" is "dir"),
// in archive order.
base::Result<std::vector<std::string>> EntryNames(const std::string& archive);

}  // namespace morvex::zipfile
