#include "base/settings.h"
#include "base/wraptask.h"
#include "common/apiserver/providers.h"
#include "common/httpbase/httpbase.h"

namespace morvex::apiserver {
namespace {

// A server URL, a certificate's URL and a region id are a line each.
httpbase::RequestOption ShortBody() { return httpbase::WithBodyLimit(httpbase::kShortBodyLimit); }

}  // namespace

base::Result<std::string> MetaserverProvider::ServerDomain(const log::FieldLogger&) {
  auto url = httpbase::Get(settings::MetadataURL(kMetaServerURLPath), {ShortBody()});
  if (!url) return url;
  if (url->empty()) return base::Fail(base::Error("empty server URL from metaserver"));
  static constexpr std::string_view kHttps = "https://";
  if (url->size() > 7 && url->starts_with(kHttps)) return url->substr(kHttps.size());
  return url;
}

base::Result<std::string> MetaserverProvider::CACertificate(const log::FieldLogger& logger, bool) {
  auto url = httpbase::Get(settings::MetadataURL(kMetaServerCrtPath), {ShortBody()});
  if (!url) return url;
  if (url->find("http://") == std::string::npos) {
    return base::Fail(
        base::Errorf("invalid CA certificate URL from metaserver: {}", log::Shorten(*url)));
  }
  auto pem = httpbase::Get(*url, {httpbase::WithBodyLimit(httpbase::kCertificateBodyLimit)});
  if (!pem) return pem;
  // Saved for later processes without holding up this one (unless no task can be had).
  auto entry = logger.WithFields({});
  auto save = [entry, cache = cachedCAFile_, text = *pem] {
    cache->SaveCACertificate(entry, text);
  };
  if (!base::StartWithDefaultPanicHandler(save)) save();
  return pem;
}

base::Result<std::string> MetaserverProvider::RegionId(const log::FieldLogger& logger) {
  auto regionId = httpbase::Get(settings::MetadataURL(kMetaRegionIdPath), {ShortBody()});
  if (!regionId) {
    logger.WithError(regionId.error()).Error("");
    return base::Fail(requester::ErrNotProvided());
  }
  return regionId;
}

requester::ExtraHeaders MetaserverProvider::ExtraHTTPHeaders(const log::FieldLogger& logger) {
  return generalHeaders_->ExtraHTTPHeaders(logger);
}

}  // namespace morvex::apiserver
