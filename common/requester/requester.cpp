#include "common/requester/requester.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/settings.h"
#include "common/requester/proxy.h"

namespace morvex::requester {
namespace {

struct ServerDomainGroup {
  std::shared_mutex mu;
  APIServerProviders providers;
  std::shared_ptr<APIServerProvider> selected;
};

struct RegionGroup {
  std::mutex mu;
  RegionIdProviders providers;
  std::string regionId;
};

// mu guards the decided pool and is held while it is decided; listMu guards the list, so
// that a walk can copy it under either.
struct RootGroup {
  std::mutex mu;
  std::shared_mutex listMu;
  RootCAProviders providers;
  CertPoolPtr pool;
  bool decided = false;
};

// Lock order: transport before root certificates.
struct TransportGroup {
  std::shared_mutex mu;
  std::shared_ptr<HTTPTransport> transport;
};

struct ProxyGroup {
  std::mutex mu;
  bool built = false;
  ProxyFunc func;
};

ServerDomainGroup& ServerDomainState() {
  static ServerDomainGroup g;
  return g;
}
RegionGroup& RegionState() {
  static RegionGroup g;
  return g;
}
RootGroup& RootState() {
  static RootGroup g;
  return g;
}
TransportGroup& TransportState() {
  static TransportGroup g;
  return g;
}
ProxyGroup& ProxyState() {
  static ProxyGroup g;
  return g;
}

// The decided pool, computed under the root lock held by the caller.
CertPoolPtr DecideRootCAsLocked(const log::FieldLogger& logger, RootGroup& g) {
  if (g.decided) return g.pool;
  auto entry = logger.WithField("action", "GetRootCAs");
  CertPoolPtr first;
  AccumulateRootCAs(entry, [&](CertPoolPtr pool) {
    first = std::move(pool);
    return false;
  });
  g.pool = first;
  g.decided = true;
  return first;
}

}  // namespace

const base::Error& ErrNotProvided() {
  static const base::Error err("not provided");
  return err;
}

void SetAPIServerProviders(APIServerProviders providers) {
  auto& g = ServerDomainState();
  std::unique_lock lock(g.mu);
  g.providers = std::move(providers);
  g.selected.reset();
}

void SetRegionIdProviders(RegionIdProviders providers) {
  auto& g = RegionState();
  std::lock_guard lock(g.mu);
  g.providers = std::move(providers);
  g.regionId.clear();
}

void SetRootCAProviders(RootCAProviders providers) {
  auto& g = RootState();
  std::lock_guard lock(g.mu);
  std::unique_lock listLock(g.listMu);
  g.providers = std::move(providers);
  g.pool.reset();
  g.decided = false;
}

base::Result<std::string> GetServerDomain(const log::FieldLogger& logger) {
  auto& g = ServerDomainState();
  {
    std::shared_lock lock(g.mu);
    if (g.selected) {
      auto domain = g.selected->ServerDomain(logger);
      if (domain) return domain;
      logger.WithError(domain.error())
          .Warnf("Previously selected API server provider {} does not work for server domain",
                 g.selected->Name());
    }
  }

  std::unique_lock lock(g.mu);
  if (g.selected) {
    auto domain = g.selected->ServerDomain(logger);
    if (domain) return domain;
    logger.WithError(domain.error())
        .Warnf("Newly selected API server provider {} does not work for server domain yet",
               g.selected->Name());
  }
  logger.Info("Start selection procedure for API server provider");
  for (const auto& provider : g.providers) {
    auto domain = provider->ServerDomain(logger);
    if (domain) {
      logger.Infof("Selected {} for API server domain and extra HTTP headers needed",
                   provider->Name());
      g.selected = provider;
      return domain;
    }
    logger.WithError(domain.error())
        .Errorf("Failed to get API server domain from {}", provider->Name());
  }
  logger.Error("No API server provider is selected");
  return base::Fail(ErrNotProvided());
}

ExtraHeaders GetExtraHTTPHeaders(const log::FieldLogger& logger) {
  auto& g = ServerDomainState();
  std::shared_lock lock(g.mu);
  if (!g.selected) return ExtraHeaders{{}, ErrNotProvided()};
  return g.selected->ExtraHTTPHeaders(logger);
}

base::Error InvalidRegionId(std::string_view regionId) {
  return base::Errorf("invalid region id {:?}", log::Shorten(regionId));
}

base::Result<std::string> GetRegionId(const log::FieldLogger& logger) {
  auto& g = RegionState();
  std::lock_guard lock(g.mu);
  if (!g.regionId.empty()) return g.regionId;
  std::optional<base::Error> last;
  for (const auto& provider : g.providers) {
    auto regionId = provider->RegionId(logger);
    if (regionId && !regionId->empty() && !settings::IsValidRegionId(*regionId)) {
      regionId = base::Fail(InvalidRegionId(*regionId));
    }
    if (regionId) {
      if (!regionId->empty()) g.regionId = *regionId;
      return regionId;
    }
    logger.WithError(regionId.error()).Errorf("Failed to get region ID from {}", provider->Name());
    last = regionId.error();
  }
  if (last) return base::Fail(*last);
  return std::string();
}

std::string PeekRegionId() {
  auto& g = RegionState();
  std::lock_guard lock(g.mu);
  return g.regionId;
}

void SetRegionId(const std::string& regionId) {
  if (!regionId.empty() && !settings::IsValidRegionId(regionId)) return;
  auto& g = RegionState();
  std::lock_guard lock(g.mu);
  g.regionId = regionId;
}

CertPoolPtr GetRootCAs(const log::FieldLogger& logger) {
  auto& g = RootState();
  std::lock_guard lock(g.mu);
  return DecideRootCAsLocked(logger, g);
}

void AccumulateRootCAs(const log::FieldLogger& logger, const RootCAConsumer& consumer) {
  RootCAProviders providers;
  {
    auto& g = RootState();
    std::shared_lock lock(g.listMu);
    providers = g.providers;
  }
  std::shared_ptr<CertPool> pool;
  for (const auto& provider : providers) {
    auto pem = provider->CACertificate(logger, true);
    if (!pem) {
      logger.WithError(pem.error())
          .Errorf("Failed to get preferred Root CA certificate from {}", provider->Name());
      continue;
    }
    logger.Infof("Selected {} for preferred Root CA certificate", provider->Name());
    if (!pool) {
      auto system = CertPool::SystemRoots();
      if (system) {
        pool = std::make_shared<CertPool>(std::move(*system));
      } else {
        logger.WithError(system.error())
            .Warn("No system CAs can be retrieved. Only provided Root CA certificate is used");
        pool = std::make_shared<CertPool>();
      }
    }
    pool->AppendCertsFromPEM(*pem);
    // The consumer keeps its own copy; the walk goes on growing another.
    if (!consumer(std::make_shared<const CertPool>(*pool))) return;
  }
  if (!pool) {
    logger.Warn(
        "No preferred Root CA certificate is provided. Only system CAs would be certified.");
    consumer(nullptr);
  }
}

void UpdateRootCAs(const log::FieldLogger&, CertPoolPtr pool) {
  auto& g = RootState();
  std::lock_guard lock(g.mu);
  g.pool = std::move(pool);
  g.decided = true;
}

ProxyFunc GetProxyFunc(const log::FieldLogger& logger) {
  auto& g = ProxyState();
  std::lock_guard lock(g.mu);
  if (!g.built) {
    const char* value = std::getenv(std::string(kProxyEnv).c_str());
    g.func = BuildProxyFunc(logger, value != nullptr ? value : "");
    g.built = true;
  }
  return g.func;
}

namespace {

std::shared_ptr<HTTPTransport> BuildTransportLocked(const log::FieldLogger& logger,
                                                    TransportGroup& g) {
  if (!g.transport) {
    ProxyFunc proxy = GetProxyFunc(logger);
    CertPoolPtr roots = GetRootCAs(logger);
    g.transport = std::make_shared<HTTPTransport>(std::move(proxy), TLSConfig{std::move(roots)});
  }
  return g.transport;
}

}  // namespace

std::shared_ptr<HTTPTransport> GetHTTPTransport(const log::FieldLogger& logger) {
  auto& g = TransportState();
  {
    std::shared_lock lock(g.mu);
    if (g.transport) return g.transport;
  }
  std::unique_lock lock(g.mu);
  return BuildTransportLocked(logger, g);
}

void RefreshHTTPCas(const log::FieldLogger& logger, CertPoolPtr pool) {
  auto& g = TransportState();
  std::unique_lock lock(g.mu);
  BuildTransportLocked(logger, g)->SetTLSConfig(TLSConfig{pool});
  UpdateRootCAs(logger, pool);
}

void ResetForTest() {
  {
    auto& g = TransportState();
    std::unique_lock lock(g.mu);
    g.transport.reset();
  }
  SetAPIServerProviders({});
  SetRegionIdProviders({});
  SetRootCAProviders({});
  auto& p = ProxyState();
  std::lock_guard lock(p.mu);
  p.built = false;
  p.func = {};
}

base::Result<HTTPResponse> RetryWithRootCAs(const log::FieldLogger& logger,
                                            const std::shared_ptr<HTTPTransport>& transport,
                                            base::Error failure, const SendAttempt& send) {
  logger.Info("certificate error, reload certificates and retry");
  // The experiment runs on a copy; the shared transport changes only when a pool works.
  auto copy = transport->Clone();
  std::optional<HTTPResponse> reply;
  AccumulateRootCAs(logger, [&](CertPoolPtr pool) {
    copy->SetTLSConfig(TLSConfig{pool});
    auto retried = send(copy);
    if (!retried) {
      failure = retried.error();
      return true;
    }
    logger.Info("certificate updated");
    RefreshHTTPCas(logger, pool);
    reply = std::move(*retried);
    return false;
  });
  if (!reply) return base::Fail(failure);
  return std::move(*reply);
}

}  // namespace morvex::requester
