// Small helpers of the providers: whole-file reads and replacements, the shared directory,
// the machine's external address.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::apiserver::internal {

// Opens path for reading ("open <path>: <reason>" on failure).
base::Result<base::UniqueFd> OpenRead(const std::string& path);
// The rest of an open file ("read <path>: <reason>" on failure).
base::Result<std::string> ReadAll(int fd, const std::string& path);

// Replaces path whole: the data goes to a new file beside it that is then renamed over
// it, so readers see the old or the new content, never a part. A new file gets modeIfNew;
// a replaced one keeps its mode and, where allowed, its owner. A link at path is replaced,
// not followed.
base::Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned modeIfNew);

// P, the parent of the running executable's directory D.
base::Result<std::string> SharedDir();

// Milliseconds since the Unix epoch.
int64_t UnixMilliNow();

}  // namespace morvex::apiserver::internal
