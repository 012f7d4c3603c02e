#include "agent/inventory/gatherers/application/markedfields.h"

#include <mutex>
#include <optional>

#include "common/util/stringutil/stringutil.h"

namespace morvex::inventory::gatherers::application {

base::Result<gatherers::MarkerPair> Markers() {
  static std::mutex mu;
  static std::optional<gatherers::MarkerPair> markers;
  std::lock_guard lock(mu);
  if (!markers) {
    auto made = gatherers::NewMarkerPair();
    if (!made) return base::Fail(made.error());
    markers = std::move(*made);
  }
  return *markers;
}

std::string cleanupJSONField(std::string_view field) {
  std::string cleaned = stringutil::CleanupJSONField(field);
  if (cleaned.size() <= kMaxFieldBytes) return cleaned;
  std::size_t cut = kMaxFieldBytes;
  // Back to the first byte of a character (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80;
       ++i) {
    --cut;
  }
  // Every backslash of the escaped text begins a pair or ends a doubled one: an odd run
  // before the cut means its last backslash lost its partner.
  std::size_t run = 0;
  while (run < cut && cleaned[cut - 1 - run] == '\\') ++run;
  if (run % 2 == 1) --cut;
  cleaned.resize(cut);
  return cleaned;
}

base::Result<std::string> replaceMarkedFields(std::string_view text, std::string_view startMarker,
                                              std::string_view endMarker) {
  return stringutil::ReplaceMarkedFields(text, startMarker, endMarker, cleanupJSONField);
}

}  // namespace morvex::inventory::gatherers::application
