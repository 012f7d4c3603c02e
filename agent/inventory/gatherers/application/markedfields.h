// Package application (its marked-field decoding): the package's marker pair and the
// cleaner its package-manager queries decode free text with. Depends on base, stringutil
// and the gatherer contract.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/inventory/gatherers/gatherers.h"
#include "base/error.h"

namespace morvex::inventory::gatherers::application {

// The most bytes of one cleaned field.
inline constexpr std::size_t kMaxFieldBytes = 100;

// The package's marker pair: made on the first call that succeeds and kept for the life
// of the process.
base::Result<gatherers::MarkerPair> Markers();

// stringutil::CleanupJSONField, then cut to at most kMaxFieldBytes. The cut never splits
// an escape pair or a UTF-8 character, so the field stays valid JSON string content.
std::string cleanupJSONField(std::string_view field);

// stringutil::ReplaceMarkedFields with cleanupJSONField as the cleaner.
base::Result<std::string> replaceMarkedFields(std::string_view text, std::string_view startMarker,
                                              std::string_view endMarker);

}  // namespace morvex::inventory::gatherers::application
