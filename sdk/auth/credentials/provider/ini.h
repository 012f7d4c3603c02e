// The small INI reader of the credential providers: "[section]" lines, "key = value" lines
// (blanks around both trimmed) and whole-line comments beginning with "#" or ";". Keys before
// the first section belong to the section "DEFAULT"; a later key of the same name wins.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::sdk::provider {

class IniFile {
 public:
  using Section = std::map<std::string, std::string>;

  // A line that is neither blank, a comment, a section nor a key = value line is an error
  // naming its number.
  static base::Result<IniFile> Parse(std::string_view text);

  // The section, or an error naming it.
  base::Result<const Section*> GetSection(const std::string& name) const;
  // A key of a section, or an error naming it.
  static base::Result<std::string> GetKey(const Section& section, const std::string& key);

 private:
  std::map<std::string, Section> sections_;
};

}  // namespace morvex::sdk::provider
