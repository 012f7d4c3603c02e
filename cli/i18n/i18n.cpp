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

Text::Text(std::string_view en, std::string_view zh) {
  dic_.emplace("en", std::string(en));
  if (!zh.empty()) dic_.emplace("zh", std::string(zh));
}

std::string Text::Current() const { return Get(Language()); }

std::string Text::Get(std::string_view language) const {
  auto it = dic_.find(std::string(language));
  return it == dic_.end() ? std::string() : it->second;
}

void Text::Put(std::string_view language, std::string_view text) {
  dic_[std::string(language)] = std::string(text);
}

}  // namespace morvex::i18n
