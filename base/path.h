// Path texts and directory creation shared by every program: "." and ".." resolved on the
// text, repeated and trailing "/" removed.
#pragma once

#include <string>

#include "base/error.h"

namespace morvex::path {

// Directories created here get mode 0755 (less the umask); existing ones are left as they are.
inline constexpr unsigned kDirMode = 0755;

std::string Clean(const std::string& path);
std::string Join(const std::string& a, const std::string& b);
std::string Join(const std::string& a, const std::string& b, const std::string& c);
std::string Dir(const std::string& path);
std::string Base(const std::string& path);

// Creates path with its parents (mode, less the umask); an existing directory is not an
// error and keeps its mode.
base::Result<void> MakeSurePath(const std::string& path, unsigned mode = kDirMode);

// Removes path and, when it is a directory, everything below it, never following a symbolic
// link (a link is removed itself, whatever it names). Nothing there is no error. Goes on past
// entries it cannot remove and returns the first failure.
base::Result<void> RemoveAll(const std::string& path);

}  // namespace morvex::path
