#include "sdk/api_timeout.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::sdk {

extern const std::string_view kBuiltInApiTimeouts;

base::Result<ApiTimeoutTable> ApiTimeoutTable::Parse(std::string_view json) {
  using jsonutil::Value;
  auto root = jsonutil::Parse(json);
  if (!root) return base::Fail(root.error());
  if (root->kind != Value::Kind::kObject) {
    return base::Fail(base::Error("the time-out table is not a JSON object"));
  }
  ApiTimeoutTable table;
  for (const auto& [product, actions] : root->members) {
    if (actions.kind != Value::Kind::kObject) {
      return base::Fail(base::Error(fmt::format("time-outs of {:?}: not a JSON object", product)));
    }
    auto& entry = table.products_[product];
    for (const auto& [action, seconds] : actions.members) {
      int64_t n = -1;
      const char* end = seconds.text.data() + seconds.text.size();
      if (seconds.kind != Value::Kind::kNumber ||
          std::from_chars(seconds.text.data(), end, n).ptr != end || n < 0) {
        return base::Fail(base::Error(
            fmt::format("time-out of {:?} {:?}: not a whole number of seconds", product, action)));
      }
      entry[action] = n;
    }
  }
  return table;
}

std::chrono::seconds ApiTimeoutTable::Lookup(std::string_view product,
                                             std::string_view action) const {
  auto p = products_.find(base::AsciiLower(product));
  if (p == products_.end()) return std::chrono::seconds(0);
  auto a = p->second.find(action);
  return std::chrono::seconds(a == p->second.end() ? 0 : a->second);
}

std::string_view BuiltInApiTimeouts() { return kBuiltInApiTimeouts; }

const ApiTimeoutTable& ApiTimeouts() {
  static const ApiTimeoutTable table =
      ApiTimeoutTable::Parse(kBuiltInApiTimeouts).value_or(ApiTimeoutTable());
  return table;
}

}  // namespace morvex::sdk
