#include "base/settings.h"
#include "base/wraptask.h"
#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/networkcategory/networkcategory.h"

namespace morvex::apiserver {

namespace {

void LogDetectionFailure(const log::FieldLogger& logger, const std::string& domain,
                         const base::Error& err) {
  logger.WithField("domain", log::Shorten(domain))
      .WithError(err)
      .Error("Failed on detection of API server connection");
}

}  // namespace

bool GeneralProvider::Detected(const log::FieldLogger& logger, const std::string& domain) {
  auto detected = ConnectionDetect(logger, domain);
  if (!detected) LogDetectionFailure(logger, domain, detected.error());
  return static_cast<bool>(detected);
}

void GeneralProvider::Found(const log::FieldLogger& logger, const std::string& domain,
                            const std::string& regionId, std::string_view category) {
  serverDomain_.store(std::make_shared<const std::string>(domain));
  auto entry = logger.WithFields({});
  auto save = [entry, file = regionIdFile_, regionId] {
    requester::SetRegionId(regionId);
    file->SaveRegionId(entry, regionId);
  };
  // Without a task of its own the save holds up this caller instead.
  if (!base::StartWithDefaultPanicHandler(save)) save();
  networkcategory::Set(category);
}

std::optional<std::string> GeneralProvider::TryRegionId(const log::FieldLogger& logger,
                                                        std::string regionId,
                                                        const std::string& suffix) {
  // Region ids become part of host names: anything else than a plain name is refused.
  if (!settings::IsValidRegionId(regionId)) {
    LogDetectionFailure(logger, regionId + suffix, requester::InvalidRegionId(regionId));
    return std::nullopt;
  }
  if (auto check = LoadCheckQzuRegionFunc()) {
    auto decided = check(logger, regionId, suffix);
    regionId = decided.regionId;
    if (decided.isQzu) extraHTTPHeadersProvider_.store(qzuHeaders_);
    if (!settings::IsValidRegionId(regionId)) {
      LogDetectionFailure(logger, regionId + suffix, requester::InvalidRegionId(regionId));
      return std::nullopt;
    }
  }
  std::string domain = regionId + suffix;
  if (!Detected(logger, domain)) return std::nullopt;
  Found(logger, domain, regionId, networkcategory::kVpc);
  return domain;
}

std::optional<std::string> GeneralProvider::TryPreset(const log::FieldLogger& logger,
                                                      const std::string& probeId,
                                                      const std::string& suffix) {
  auto reply = HttpGetWithoutExtraHeader(
      logger, "https://" + probeId + suffix + std::string(kClassicRegionIdPath),
      httpbase::kShortBodyLimit);
  if (reply.err) return std::nullopt;
  const std::string& regionId = reply.text;
  if (!settings::IsValidRegionId(regionId)) {
    LogDetectionFailure(logger, regionId + suffix, requester::InvalidRegionId(regionId));
    return std::nullopt;
  }
  std::string domain = regionId + suffix;
  if (!Detected(logger, domain)) return std::nullopt;
  Found(logger, domain, regionId, networkcategory::kClassic);
  return domain;
}

base::Result<std::string> GeneralProvider::ServerDomain(const log::FieldLogger& logger) {
  const std::string suffix = settings::Value(settings::kIntranetDomainSuffix);
  std::string fromFile = RegionIdFileProvider::ReadRegionIdFile();
  if (!fromFile.empty()) {
    if (auto domain = TryRegionId(logger, fromFile, suffix)) return *domain;
  }
  auto fromMetadata = metaserver_->RegionId(logger);
  if (fromMetadata && !fromMetadata->empty()) {
    if (auto domain = TryRegionId(logger, *fromMetadata, suffix)) return *domain;
  }
  if (!tryPreset_ || tryPreset_()) {
    for (const auto& probeId : settings::WellKnownRegionIds()) {
      if (!settings::IsValidRegionId(probeId)) continue;
      if (auto domain = TryPreset(logger, probeId, suffix)) return *domain;
    }
  }
  return base::Fail(requester::ErrNotProvided());
}

requester::ExtraHeaders GeneralProvider::ExtraHTTPHeaders(const log::FieldLogger& logger) {
  auto domain = serverDomain_.load();
  if (!domain || domain->empty()) return {{}, requester::ErrNotProvided()};
  if (auto provider = extraHTTPHeadersProvider_.load()) return provider->ExtraHTTPHeaders(logger);
  return generalHeaders_->ExtraHTTPHeaders(logger);
}

}  // namespace morvex::apiserver
