// The per-API read time-outs of the cloud API client: a JSON object from product code (lower
// case) to an object from action name to whole seconds. The built-in table is the file the
// build names (CMake cache variable MORVEX_SDK_API_TIMEOUTS, shipped as "{}").
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::sdk {

class ApiTimeoutTable {
 public:
  // Every product an object and every value a whole number of seconds, 0 or more.
  static base::Result<ApiTimeoutTable> Parse(std::string_view json);

  // The time-out of product (any case) and action (case kept); zero when the product or
  // the action is missing or its value is 0.
  std::chrono::seconds Lookup(std::string_view product, std::string_view action) const;

 private:
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> products_;
};

// The built-in table (empty when the built-in text does not parse).
const ApiTimeoutTable& ApiTimeouts();
// The built-in text.
std::string_view BuiltInApiTimeouts();

}  // namespace morvex::sdk
