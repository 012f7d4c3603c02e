// The plug-in's argument list from the user's parameter text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginmanager/options.h"

namespace morvex::pluginmanager {

// Splits text into words as a shell reads them, without expanding anything: blanks, tabs,
// carriage returns and line feeds separate words; single quotes keep their text literally;
// in double quotes and outside quotes a backslash takes the next character literally; a
// word that starts with "#" begins a comment up to the end of the line. An unterminated
// quote or a backslash at the very end is an error, and no word is returned.
base::Result<std::vector<std::string>> SplitWords(std::string_view text);

// The plug-in's arguments: the words of ParamsV2 when it is not empty, else those of Params
// with every occurrence of Separator ("," when empty) replaced by a blank first.
base::Result<std::vector<std::string>> SplitArgs(const CommonExecuteParams& params);

}  // namespace morvex::pluginmanager
