// Package i18n: short texts of the command line in several languages ("en", "zh"), and
// the process-wide language they are shown in. Depends on nothing of the project.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // A missing text and an empty one read the same, so the two languages every text has
  // are plain members (the command tree holds hundreds of texts for the process's life);
  // any other language goes to the short list.
  std::string en_;
  std::string zh_;
  std::vector<std::pair<std::string, std::string>> others_;
};

}  // namespace morvex::i18n
