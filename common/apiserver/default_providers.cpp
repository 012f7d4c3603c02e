#include <mutex>

#include "common/apiserver/providers.h"

namespace morvex::apiserver {
namespace {

struct Defaults {
  std::mutex mu;
  std::shared_ptr<const DefaultProviderSet> set;
  TryPresetFunc tryPreset;
};

Defaults& State() {
  static Defaults defaults;
  return defaults;
}

bool TryPresetNow() {
  TryPresetFunc f;
  {
    std::lock_guard lock(State().mu);
    f = State().tryPreset;
  }
  return !f || f();
}

std::shared_ptr<const DefaultProviderSet> MakeSet() {
  auto s = std::make_shared<DefaultProviderSet>();
  s->generalHeaders = std::make_shared<GeneralHTTPHeadersProvider>();
  s->hybridHeaders = std::make_shared<HybridModeHTTPHeadersProvider>();
  s->qzuHeaders = std::make_shared<QzuHTTPHeadersProvider>(s->generalHeaders);
  s->environment =
      std::make_shared<EnvironmentVariableProvider>(s->hybridHeaders, s->generalHeaders);
  s->external = std::make_shared<ExternalExecutableProvider>();
  s->hybrid = std::make_shared<HybridModeProvider>(s->hybridHeaders);
  s->cachedCAFile = std::make_shared<CachedCAFileProvider>();
  s->inherentCAFile = std::make_shared<InherentCAFileProvider>();
  s->metaserver = std::make_shared<MetaserverProvider>(s->generalHeaders, s->cachedCAFile);
  s->regionIdFile = std::make_shared<RegionIdFileProvider>();
  s->general = std::make_shared<GeneralProvider>(s->metaserver, s->regionIdFile, s->generalHeaders,
                                                 s->qzuHeaders, TryPresetNow);
  s->defaultAPIServerProviders = {s->environment, s->external, s->hybrid, s->metaserver,
                                  s->general};
  s->defaultRootCAProviders = {s->environment, s->external, s->cachedCAFile, s->inherentCAFile,
                               s->metaserver};
  s->fallbackRegionIdProviders = {s->external, s->hybrid, s->metaserver, s->regionIdFile};
  return s;
}

}  // namespace

std::shared_ptr<const DefaultProviderSet> DefaultProviders() {
  std::lock_guard lock(State().mu);
  if (!State().set) State().set = MakeSet();
  return State().set;
}

void InstallDefaultProviders(TryPresetFunc tryPreset) {
  {
    std::lock_guard lock(State().mu);
    State().tryPreset = std::move(tryPreset);
  }
  auto set = DefaultProviders();
  requester::SetRootCAProviders(set->defaultRootCAProviders);
  requester::SetAPIServerProviders(set->defaultAPIServerProviders);
  requester::SetRegionIdProviders(set->fallbackRegionIdProviders);
}

void ResetDefaultProvidersForTest() {
  std::lock_guard lock(State().mu);
  State().set.reset();
  State().tryPreset = {};
}

}  // namespace morvex::apiserver
