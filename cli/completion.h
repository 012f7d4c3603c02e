#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::cli {

// A shell's request for the candidates of the word under the cursor.
struct Completion {
  std::string Current{};            // the word being completed, possibly empty
  std::vector<std::string> Args{};  // the words before it, without the program name
  std::string line{};               // the whole completion line
  size_t point = 0;                 // the cursor position, in bytes
  // Set for a line that holds no word to complete (the program name alone, or nothing but
  // blanks, without a trailing space): no candidates are written.
  bool nothingToComplete_ = false;

  const std::string& GetCurrent() const { return Current; }
  const std::vector<std::string>& GetArgs() const { return Args; }
};

// ParseCompletion(COMP_LINE, COMP_POINT) from the environment.
std::optional<Completion> ParseCompletionForShell();

// No request for an empty line or a point that is not a decimal integer; a point beyond
// the line is taken as its end, a negative one as its start.
std::optional<Completion> ParseCompletion(std::string_view line, std::string_view point);

// Splits the part of `line` before `point` into words the way a shell reads them for
// completion: blanks outside quotes separate words; quotes and backslashes stay in the
// words and only keep blanks inside them. The last word is always added, empty when none
// was started. A point beyond the line stops the process (a programming error).
std::vector<std::string> parseLineForCompletion(std::string_view line, size_t point);

}  // namespace morvex::cli
