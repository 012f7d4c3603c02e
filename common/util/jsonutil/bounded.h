// The JSON library's own reader, bounded like jsonutil::Parse: for code that decodes into
// the library's values. Include it only where the library is used anyway.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/util/jsonutil/jsonutil.h"

namespace morvex::jsonutil {

// The value of a JSON text, or a discarded value when the text is invalid or nests deeper
// than kMaxDepth.
inline nlohmann::json ParseBounded(std::string_view text) {
  if (NestsTooDeeply(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace morvex::jsonutil
