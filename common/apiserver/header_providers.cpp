#include "base/settings.h"
#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/httpbase/httpbase.h"

namespace morvex::apiserver {

requester::ExtraHeaders GeneralHTTPHeadersProvider::ExtraHTTPHeaders(const log::FieldLogger&) {
  std::call_once(once_, [this] {
    auto instanceId = httpbase::Get(settings::MetadataURL(kMetaInstanceIdPath),
                                    {httpbase::WithBodyLimit(httpbase::kShortBodyLimit)});
    headers_[kClientInstanceIdHeader] = instanceId ? *instanceId : "unknown";
  });
  return {headers_, std::nullopt};
}

requester::ExtraHeaders QzuHTTPHeadersProvider::ExtraHTTPHeaders(const log::FieldLogger& logger) {
  if (auto hook = LoadGetQzuHeadersFunc()) return hook(logger);
  return general_->ExtraHTTPHeaders(logger);
}

}  // namespace morvex::apiserver
