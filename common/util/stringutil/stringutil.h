// Package stringutil: text clean-up for collected inventory data. Depends on base only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::stringutil {

// Replaces every field enclosed by startMarker ... endMarker with transform(field),
// dropping the markers. A start marker without an end marker returns the text built
// up to that marker together with the error "Found startMarker without endMarker!".
// The partial text is returned through `out` in both cases.
base::Result<void> ReplaceMarkedFields(
    std::string_view text, std::string_view startMarker, std::string_view endMarker,
    const std::function<std::string(std::string_view)>& transform, std::string& out);

// The same, for callers that do not need the partial text on failure.
base::Result<std::string> ReplaceMarkedFields(
    std::string_view text, std::string_view startMarker, std::string_view endMarker,
    const std::function<std::string(std::string_view)>& transform);

// The text without any "\n" and "\r".
std::string CleanupNewLines(std::string_view text);

// The text fit to stand inside a JSON string: cut before its first "\n", then each "\"
// doubled, each double quote and each tab escaped with a backslash.
std::string CleanupJSONField(std::string_view field);

}  // namespace morvex::stringutil
