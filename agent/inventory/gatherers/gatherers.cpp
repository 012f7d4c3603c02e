#include "agent/inventory/gatherers/gatherers.h"

#include <utility>

#include "base/uuid.h"

namespace morvex::inventory::gatherers {

RunResult OneItem(model::Item item, std::optional<base::Error> err) {
  RunResult result;
  result.items.push_back(std::move(item));
  result.err = std::move(err);
  return result;
}

base::Result<MarkerPair> NewMarkerPair() {
  auto start = base::NewUuidV4();
  if (!start) return base::Fail(start.error());
  auto end = base::NewUuidV4();
  if (!end) return base::Fail(end.error());
  return MarkerPair{"<start" + start->substr(0, 8) + ">", "<end" + end->substr(0, 8) + ">"};
}

}  // namespace morvex::inventory::gatherers
