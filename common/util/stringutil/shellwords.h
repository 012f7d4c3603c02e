// Shell-style word splitting: blanks separate words, single quotes keep everything,
// double quotes keep everything but a backslash before $ ` " \ or a newline, and a
// backslash elsewhere keeps the next character (a backslash-newline pair vanishes).
// Nothing is expanded: no variables, no globs, no command substitution.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvex::stringutil {

// The words of text; an error for an unterminated quote or a trailing backslash.
base::Result<std::vector<std::string>> SplitShellWords(std::string_view text);

}  // namespace morvex::stringutil
