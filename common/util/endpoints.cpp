#include "common/util/endpoints.h"

#include "base/text.h"
#include "common/util/instance_facts.h"

namespace morvex::util {

std::string ServerURL(const Endpoint& endpoint) {
  std::string url = "https://" + GetServerHost();
  url += endpoint.path;
  return url;
}

std::string QueryEscape(std::string_view text) { return base::PercentEncode(text, true); }

std::string PathSegmentEscape(std::string_view text) { return base::PercentEncode(text); }

}  // namespace morvex::util
