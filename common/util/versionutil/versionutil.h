// Package versionutil: piece-by-piece comparison of version texts, used by the update and
// plug-in checks. Depends on nothing of the project.
#pragma once

#include <string_view>

namespace morvex::versionutil {

// 1 when a is newer than b, -1 when it is older, 0 when they are equal. Both are trimmed
// and cut into pieces: runs of digits (any script), single dots and runs of other
// characters. Text is older than a dot, a dot older than digits; digits compare as
// numbers (capped at 2147483647; runs with non-ASCII digits count as 0), text byte by
// byte. When one list runs out, an extra text piece makes the longer version older (a
// pre-release suffix), any other extra piece newer.
int CompareVersion(std::string_view a, std::string_view b);

// True for exactly four non-empty runs of ASCII digits joined by single dots ("2.2.3.704"),
// nothing around them: the only form an installed version directory may have, so such a
// text is safe as one path component.
bool IsFourPartVersion(std::string_view v);

}  // namespace morvex::versionutil
