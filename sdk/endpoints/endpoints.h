// Package endpoints of the cloud API client: the host of a product in a region for a
// request that names none. Three resolvers are asked in order: the cloud's location
// service (through the resolving client, its answers kept for an hour), then the endpoint
// table built into the program for regional hosts, then the same table for global hosts.
// Also the process-wide endpoint mapping the pipeline consults first. Depends on base,
// sdk/requests, sdk/responses, sdk/errors and sdk/utils.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "sdk/requests/requests.h"
#include "sdk/responses/responses.h"

namespace morvex::sdk::endpoints {

// How a resolver sends a generic request: the resolving client's ProcessCommonRequest.
using CommonApi =
    std::function<base::Result<responses::CommonResponse>(requests::CommonRequest& request)>;

// The question: which host serves Product in RegionId.
struct ResolveParam {
  std::string Domain;
  // In any letter case.
  std::string Product;
  std::string RegionId;
  // The product's code at the location service; empty: the service is not asked.
  std::string LocationProduct;
  // Empty means "openAPI".
  std::string LocationEndpointType;
  endpoints::CommonApi CommonApi;

  // The JSON object of the five texts above, in that order.
  std::string String() const;
};

// One resolver's answer: the host, whether the resolver knew it, and an error that made it
// give up (supported is then false).
struct Resolution {
  std::string endpoint;
  bool supported = false;
  std::optional<base::Error> err;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::string GetName() const = 0;
  virtual Resolution TryResolve(const ResolveParam& param) const = 0;
};

// Asks the location service for the product's location code; its hosts are cached under
// Product "#" RegionId for kCacheLifetimeSeconds.
class LocationResolver final : public Resolver {
 public:
  std::string GetName() const override { return "location resolver"; }
  Resolution TryResolve(const ResolveParam& param) const override;
};

// The table's host of the product (any case) in the region (any case).
class LocalRegionalResolver final : public Resolver {
 public:
  std::string GetName() const override { return "local regional resolver"; }
  Resolution TryResolve(const ResolveParam& param) const override;
};

// The table's global host of the product (any case).
class LocalGlobalResolver final : public Resolver {
 public:
  std::string GetName() const override { return "local global resolver"; }
  Resolution TryResolve(const ResolveParam& param) const override;
};

// The first supported answer of the resolvers, in the order above. When none supports the
// question: "SDK.CanNotResolveEndpoint" with the question's text, the last resolver error
// as origin.
base::Result<std::string> Resolve(const ResolveParam& param);

// How long a host from the location service serves, in seconds.
inline constexpr int64_t kCacheLifetimeSeconds = 3600;

// True when the host cached under key must be fetched again: nothing stored for it, or
// stored more than kCacheLifetimeSeconds ago (a stored time of 0 or less becomes now).
bool CheckCacheIsExpire(const std::string& key);

// The endpoint mapping's host for region and product (both compared in lower case), or "".
std::string GetEndpointFromMap(std::string_view regionId, std::string_view product);

// The built-in endpoint table, as the build embedded it.
std::string_view EndpointTableText();

// Tests: the clock the cache reads (nullptr: the system clock), and emptying the cache.
void SetClockForTest(std::shared_ptr<base::Clock> clock);
void ClearCacheForTest();
// Tests: store a host with its refresh time (Unix seconds) as the location resolver does.
void StoreCacheForTest(const std::string& key, const std::string& host, int64_t unixSeconds);
// Tests: read text in place of the built-in table from now on.
void SetEndpointTableForTest(std::string_view text);

}  // namespace morvex::sdk::endpoints
