#include "cli/completion.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/wraptask.h"

namespace morvex::cli {
namespace {

// A decimal integer with an optional sign, as a whole.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Completion> ParseCompletionForShell() {
  const char* line = std::getenv("COMP_LINE");
  const char* point = std::getenv("COMP_POINT");
  return ParseCompletion(line ? line : "", point ? point : "");
}

std::vector<std::string> parseLineForCompletion(std::string_view line, size_t point) {
  if (point > line.size()) base::Panic(fmt::format("{}[{}] out of range", line, point));
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  char quote = 0;
  bool escaped = false;
  // Byte by byte: every character that matters here is ASCII, and the bytes of a
  // multi-byte character never are, so those stay inside their word unchanged.
  for (char c : line.substr(0, point)) {
    if (escaped) {
      word += c;
      escaped = false;
    } else if (c == '\\') {
      word += c;
      started = true;
      escaped = true;
    } else if (quote != 0) {
      word += c;
      if (c == quote) quote = 0;
    } else if (c == ' ' || c == '\t') {
      if (started) {
        words.push_back(std::move(word));
        word.clear();
        started = false;
      }
    } else {
      if (c == '"' || c == '\'') quote = c;
      word += c;
      started = true;
    }
  }
  words.push_back(std::move(word));
  return words;
}

std::optional<Completion> ParseCompletion(std::string_view line, std::string_view pointText) {
  if (line.empty()) return std::nullopt;
  auto parsed = ParseDecimal(pointText);
  if (!parsed) return std::nullopt;
  size_t point = 0;
  if (*parsed > 0) {
    point =
        static_cast<uint64_t>(*parsed) > line.size() ? line.size() : static_cast<size_t>(*parsed);
  }
  Completion c;
  c.line = std::string(line);
  c.point = point;
  auto words = parseLineForCompletion(line, point);
  if (line.back() == ' ') {
    c.Args.assign(words.begin() + 1, words.end());
    return c;
  }
  if (words.size() < 2) {
    c.nothingToComplete_ = true;
    return c;
  }
  c.Current = words.back();
  c.Args.assign(words.begin() + 1, words.end() - 1);
  return c;
}

}  // namespace morvex::cli
