#include "pluginmanager/splitargs.h"

namespace morvex::pluginmanager {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // a word was started (possibly by an empty pair of quotes)
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (IsBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
    } else if (c == '#' && !inWord) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return base::Fail(base::Error("unterminated backslash escape"));
      word += text[i + 1];
      inWord = true;
      i += 2;
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return base::Fail(base::Error("unterminated single-quoted text"));
      }
      word.append(text.substr(i + 1, end - i - 1));
      inWord = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (true) {
        if (i >= n) return base::Fail(base::Error("unterminated double-quoted text"));
        if (text[i] == '"') break;
        if (text[i] == '\\') {
          if (i + 1 >= n) return base::Fail(base::Error("unterminated double-quoted text"));
          ++i;
        }
        word += text[i++];
      }
      inWord = true;
      ++i;
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

base::Result<std::vector<std::string>> SplitArgs(const CommonExecuteParams& params) {
  if (!params.ParamsV2.empty()) return SplitWords(params.ParamsV2);
  const std::string separator = params.Separator.empty() ? "," : params.Separator;
  return SplitWords(ReplaceAll(params.Params, separator, " "));
}

}  // namespace morvex::pluginmanager
