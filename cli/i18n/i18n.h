// Package i18n: short texts of the command line in several languages ("en", "zh"), and
// the process-wide language they are shown in. Depends on nothing of the project.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace morvex::i18n {

// The language every text is shown in: "en" at start.
void SetLanguage(std::string_view language);
std::string GetLanguage();

// A short text in several languages. Built from an English and a Chinese text: the
// English one is always kept under "en", the Chinese one under "zh" only when not empty.
class Text {
 public:
  Text() = default;
  Text(std::string_view en, std::string_view zh = {});

  // The text for the current language; empty when there is none (no fall-back).
  std::string Current() const;
  // The text for `language`, or empty.
  std::string Get(std::string_view language) const;
  void Put(std::string_view language, std::string_view text);

 private:
  std::unordered_map<std::string, std::string> dic_;
};

}  // namespace morvex::i18n
