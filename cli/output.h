#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace morvex::cli {

// Colour codes of notices (suggestions, tips) and error reports, and the reset after each
// coloured piece.
inline constexpr std::string_view kNoticeColor = "\x1b[1;33m";
inline constexpr std::string_view kErrorColor = "\x1b[1;31m";
inline constexpr std::string_view kResetColor = "\x1b[0m";

// Writes `text` wrapped in `color` and the reset (bare when colour is off or `color` is
// empty).
void WriteColored(std::ostream& writer, std::string_view color, std::string_view text);

// The values formatted one after the other, with nothing between them.
template <typename... Args>
std::string Concat(const Args&... args) {
  std::string out;
  ((out += fmt::format("{}", args)), ...);
  return out;
}

// Plain output.
template <typename... Args>
void Print(std::ostream& writer, const Args&... args) {
  writer << Concat(args...);
}
template <typename... Args>
void Printf(std::ostream& writer, fmt::format_string<Args...> format, Args&&... args) {
  writer << fmt::format(format, std::forward<Args>(args)...);
}

// Notices and errors: the whole text, a trailing line feed included, sits inside the
// colour codes.
template <typename... Args>
void Notice(std::ostream& writer, const Args&... args) {
  WriteColored(writer, kNoticeColor, Concat(args...));
}
template <typename... Args>
void Noticef(std::ostream& writer, fmt::format_string<Args...> format, Args&&... args) {
  WriteColored(writer, kNoticeColor, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(std::ostream& writer, const Args&... args) {
  WriteColored(writer, kErrorColor, Concat(args...));
}
template <typename... Args>
void Errorf(std::ostream& writer, fmt::format_string<Args...> format, Args&&... args) {
  WriteColored(writer, kErrorColor, fmt::format(format, std::forward<Args>(args)...));
}

// Aligns a two-column list written as "  first\tsecond\n" lines: in each run of lines
// holding a tab, the text before the first tab is padded with blanks to the longest such
// text of the run plus one, and to at least 8 characters (counted in code points); the
// tab is dropped. A line without a tab is kept as it is and ends the run. A second cell
// may thus continue on a line of its own that starts with blanks and a tab.
std::string AlignColumns(std::string_view text);

}  // namespace morvex::cli
