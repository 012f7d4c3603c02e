#include "cli/i18n/i18n.h"

namespace morvex::i18n {
namespace {

// Set once on the main thread before any text is shown; no lock needed.
std::string& Language() {
  static std::string language = "en";
  return language;
}

}  // namespace

void SetLanguage(std::string_view language) { Language() = std::string(language); }

std::string GetLanguage() { return Language(); }

Text::Text(std::string_view en, std::string_view zh) : en_(en), zh_(zh) {}

std::string Text::Current() const { return Get(Language()); }

std::string Text::Get(std::string_view language) const {
  if (language == "en") return en_;
  if (language == "zh") return zh_;
  for (const auto& [lang, text] : others_) {
    if (lang == language) return text;
  }
  return {};
}

void Text::Put(std::string_view language, std::string_view text) {
  if (language == "en") {
    en_ = text;
  } else if (language == "zh") {
    zh_ = text;
  } else {
    for (auto& [lang, t] : others_) {
      if (lang == language) {
        t = text;
        return;
      }
    }
    others_.emplace_back(language, text);
  }
}

}  // namespace morvex::i18n
