// Package requester: the layer under every request the agent family sends to its
// management server. It keeps the ordered lists of providers (server domain, region id,
// root certificates), selects from them, caches their answers for the life of the
// process, and owns the one shared HTTP transport with its root pool and proxy.
// Depends on base, common/log, common/httpbase and base/settings; never on the providers
// themselves (common/apiserver) or on any request helper built on top of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/httpbase/httpbase.h"
#include "common/log/log.h"
#include "common/requester/cert_pool.h"
#include "common/requester/transport.h"

namespace morvex::requester {

// A header map: header name to value.
using HttpHeaders = httpbase::Headers;

// The headers a source answers together with its error: the map is whatever came back
// (normally empty after an error), and callers may use it either way.
struct ExtraHeaders {
  HttpHeaders headers;
  std::optional<base::Error> err;
};

// "not provided": a provider, or this layer, has no answer.
const base::Error& ErrNotProvided();

class APIServerProvider {
 public:
  virtual ~APIServerProvider() = default;
  virtual ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) = 0;
  virtual std::string Name() = 0;
  // The server domain: a host name, no scheme.
  virtual base::Result<std::string> ServerDomain(const log::FieldLogger& logger) = 0;
};

class RegionIdProvider {
 public:
  virtual ~RegionIdProvider() = default;
  virtual std::string Name() = 0;
  virtual base::Result<std::string> RegionId(const log::FieldLogger& logger) = 0;
};

class CACertificateProvider {
 public:
  virtual ~CACertificateProvider() = default;
  // PEM-encoded certificates; refresh asks for a fresh fetch instead of a cached answer.
  virtual base::Result<std::string> CACertificate(const log::FieldLogger& logger, bool refresh) = 0;
  virtual std::string Name() = 0;
};

class ExtraHTTPHeadersProvider {
 public:
  virtual ~ExtraHTTPHeadersProvider() = default;
  virtual ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) = 0;
};

using APIServerProviders = std::vector<std::shared_ptr<APIServerProvider>>;
using RegionIdProviders = std::vector<std::shared_ptr<RegionIdProvider>>;
using RootCAProviders = std::vector<std::shared_ptr<CACertificateProvider>>;

// Replace a list. Replacing the API server list clears the selected provider, the region
// list the cached region id, the root-certificate list the decided root pool. Each program
// calls them once at start-up: root certificates, API server, region id.
void SetAPIServerProviders(APIServerProviders providers);
void SetRegionIdProviders(RegionIdProviders providers);
void SetRootCAProviders(RootCAProviders providers);

// The server domain from the selected provider, selecting one first when none is selected
// or the selected one stops answering; ErrNotProvided when no provider answers.
base::Result<std::string> GetServerDomain(const log::FieldLogger& logger);

// The extra headers of the selected provider; no headers and ErrNotProvided while none is
// selected. Never starts a selection.
ExtraHeaders GetExtraHTTPHeaders(const log::FieldLogger& logger);

// "invalid region id \"<id>\"", the id cut short for the log (log::Shorten).
base::Error InvalidRegionId(std::string_view regionId);

// The region id: the cached one, else the first provider's answer that is a valid region
// id (then cached). All failing gives the last error; an empty list gives "" and no error;
// an empty answer is returned as is and not cached.
base::Result<std::string> GetRegionId(const log::FieldLogger& logger);
// The cached region id, "" when none; asks no provider.
std::string PeekRegionId();
// Replaces the cached region id (an invalid one is ignored; "" clears it).
void SetRegionId(const std::string& regionId);

// The root pool decided once per process: the system roots plus the certificates of the
// first provider that answers, or nullptr (the system roots) when none answers.
CertPoolPtr GetRootCAs(const log::FieldLogger& logger);

// Gets the growing pool after each provider that answers (every provider is asked anew)
// and returns whether to go on; when no provider answers it gets nullptr once.
using RootCAConsumer = std::function<bool(CertPoolPtr pool)>;
// Walks the root-certificate providers in order, handing the consumer a pool of the
// system roots plus the certificates of every provider that answered so far.
void AccumulateRootCAs(const log::FieldLogger& logger, const RootCAConsumer& consumer);
// Replaces the decided root pool.
void UpdateRootCAs(const log::FieldLogger& logger, CertPoolPtr pool);

// The shared transport, built on the first call (proxy from GetProxyFunc, roots from
// GetRootCAs).
std::shared_ptr<HTTPTransport> GetHTTPTransport(const log::FieldLogger& logger);
// Gives the shared transport TLS settings whose only content is pool as roots, and makes
// pool the decided root pool.
void RefreshHTTPCas(const log::FieldLogger& logger, CertPoolPtr pool);

// One attempt of a request on the given transport.
using SendAttempt =
    std::function<base::Result<HTTPResponse>(std::shared_ptr<HTTPTransport> transport)>;
// After `failure` (a certificate verification error of an attempt on the shared
// transport), tries again on a private copy of it with each growing root pool; the first
// pool that works is installed with RefreshHTTPCas. Returns that attempt's reply, or the
// last attempt's error.
base::Result<HTTPResponse> RetryWithRootCAs(const log::FieldLogger& logger,
                                            const std::shared_ptr<HTTPTransport>& transport,
                                            base::Error failure, const SendAttempt& send);

// The proxy function, built on the first call from MORVEX_PELLON_PROXY; empty (direct
// connections) when the variable is unset or empty.
ProxyFunc GetProxyFunc(const log::FieldLogger& logger);

// Tests only: forgets every list, selection, cache, the transport and the proxy function,
// as in a new process.
void ResetForTest();

}  // namespace morvex::requester
