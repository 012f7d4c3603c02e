#include "sdk/auth/credentials/provider/ini.h"

#include <fmt/format.h>

#include "base/text.h"

namespace morvex::sdk::provider {
namespace {

std::string_view Trim(std::string_view s) { return base::TrimAsciiSpace(s); }

}  // namespace

base::Result<IniFile> IniFile::Parse(std::string_view text) {
  IniFile file;
  std::string section = "DEFAULT";
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        return base::Fail(base::Error(fmt::format("line {}: unclosed section name", number)));
      }
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      file.sections_[section];
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || Trim(line.substr(0, eq)).empty()) {
      return base::Fail(base::Error(fmt::format("line {}: not a key = value line", number)));
    }
    file.sections_[section][std::string(Trim(line.substr(0, eq)))] =
        std::string(Trim(line.substr(eq + 1)));
  }
  return file;
}

base::Result<const IniFile::Section*> IniFile::GetSection(const std::string& name) const {
  auto it = sections_.find(name);
  if (it == sections_.end()) {
    return base::Fail(base::Error(fmt::format("section \"{}\" does not exist", name)));
  }
  return &it->second;
}

base::Result<std::string> IniFile::GetKey(const Section& section, const std::string& key) {
  auto it = section.find(key);
  if (it == section.end()) {
    return base::Fail(base::Error(fmt::format("key \"{}\" does not exist", key)));
  }
  return it->second;
}

}  // namespace morvex::sdk::provider
