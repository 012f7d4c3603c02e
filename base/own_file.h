// Opening a file of one's own at a path that others may reach (a lock or pid file in a shared
// temporary directory): never through a link, never a file someone else planted there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::base {

// Called with a file of ours that has more than one name, just before its name is taken away;
// it may keep the descriptor (moving it out). An error ends the open with that error and
// nothing is replaced.
using BeforeReplace = std::function<Result<void>(UniqueFd& file)>;

// Opens path for `access` (O_RDONLY, O_WRONLY or O_RDWR), creating it with `mode` when missing,
// never through a link; whatever stands there that is not a regular file of this process's
// user with a single name is removed and created anew (a file with more names is shared with
// some other path: writing or chmod-ing it would reach that path too). On success the file is
// a regular file of ours, with one name and exactly `mode`, opened close-on-exec.
Result<UniqueFd> OpenOwnFile(const std::string& path, int access, mode_t mode,
                             const BeforeReplace& beforeReplace = nullptr);

}  // namespace morvex::base
