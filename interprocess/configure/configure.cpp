#include "interprocess/configure/configure.h"

#include <algorithm>
#include <string_view>

namespace morvex::configure {

void SortConfItemList(ConfItemList& items) {
  // string_view compares as unsigned bytes, whatever the signedness of char.
  std::sort(items.begin(), items.end(), [](const ConfItem& a, const ConfItem& b) {
    return std::string_view(a.Name) < std::string_view(b.Name);
  });
}

}  // namespace morvex::configure
