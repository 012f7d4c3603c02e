// Package configure: what the configure protocol's server and client share, the
// configuration item as a name and its value's text. Depends on nothing of the project.
#pragma once

#include <string>
#include <vector>

namespace morvex::configure {

struct ConfItem {
  std::string Name;
  std::string Value;
  bool operator==(const ConfItem&) const = default;
};

using ConfItemList = std::vector<ConfItem>;

// Sorts by Name in ascending byte order (upper-case letters before lower-case ones).
void SortConfItemList(ConfItemList& items);

}  // namespace morvex::configure
