#include "sdk/endpoints/endpoints.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/settings.h"
#include "base/text.h"
#include "common/util/jsonutil/jsonutil.h"
#include "sdk/errors/errors.h"
#include "sdk/utils/utils.h"

namespace morvex::sdk::endpoints {

namespace {

using jsonutil::Value;

// The member of an object named name, or nullptr; foldCase compares in any letter case.
const Value* Member(const Value& object, std::string_view name, bool foldCase = false) {
  if (object.kind != Value::Kind::kObject) return nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name || (foldCase && base::AsciiLower(key) == base::AsciiLower(name))) {
      return &value;
    }
  }
  return nullptr;
}

// --- the endpoint table ---

struct Product {
  std::string code;
  // Present when the product has a "regional_endpoints" array: region to host, in order.
  std::optional<std::vector<std::pair<std::string, std::string>>> regional;
  std::optional<std::string> global;
};

struct Table {
  std::vector<Product> products;
};

base::Error TableError(std::string_view what) {
  return base::Error(fmt::format("endpoint table: {}", what));
}

// The text of member name when it is a string; absent or null gives "", any other kind an
// error.
base::Result<std::optional<std::string>> TextMember(const Value& object, std::string_view name) {
  const Value* v = Member(object, name);
  if (v == nullptr || v->kind == Value::Kind::kNull) return std::optional<std::string>();
  if (v->kind != Value::Kind::kString) {
    return base::Fail(TableError(fmt::format("\"{}\" is not a string", name)));
  }
  return std::optional<std::string>(v->text);
}

base::Result<Table> ParseTable(std::string_view text) {
  auto doc = jsonutil::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->kind != Value::Kind::kObject) return base::Fail(TableError("not an object"));
  Table table;
  const Value* products = Member(*doc, "products");
  if (products == nullptr || products->kind == Value::Kind::kNull) return table;
  if (products->kind != Value::Kind::kArray) {
    return base::Fail(TableError("\"products\" is not an array"));
  }
  for (const Value& item : products->items) {
    if (item.kind != Value::Kind::kObject)
      return base::Fail(TableError("a product is not an object"));
    Product p;
    auto code = TextMember(item, "code");
    if (!code) return base::Fail(code.error());
    p.code = code->value_or("");
    auto global = TextMember(item, "global_endpoint");
    if (!global) return base::Fail(global.error());
    p.global = *global;
    const Value* rows = Member(item, "regional_endpoints");
    if (rows != nullptr && rows->kind != Value::Kind::kNull) {
      if (rows->kind != Value::Kind::kArray) {
        return base::Fail(TableError("\"regional_endpoints\" is not an array"));
      }
      p.regional.emplace();
      for (const Value& row : rows->items) {
        if (row.kind != Value::Kind::kObject)
          return base::Fail(TableError("a row is not an object"));
        auto region = TextMember(row, "region");
        if (!region) return base::Fail(region.error());
        auto endpoint = TextMember(row, "endpoint");
        if (!endpoint) return base::Fail(endpoint.error());
        p.regional->emplace_back(region->value_or(""), endpoint->value_or(""));
      }
    }
    table.products.push_back(std::move(p));
  }
  return table;
}

struct LoadedTable {
  std::optional<Table> table;
  std::optional<base::Error> err;
};

std::mutex tableMu;
std::shared_ptr<const LoadedTable> loadedTable;  // guarded by tableMu

std::shared_ptr<const LoadedTable> Load(std::string_view text) {
  auto loaded = std::make_shared<LoadedTable>();
  auto table = ParseTable(text);
  if (table) {
    loaded->table = std::move(*table);
  } else {
    loaded->err =
        base::Error(fmt::format("init endpoint config data failed. {}", table.error().Message()));
  }
  return loaded;
}

// The table, parsed once on first use. A table that does not read is an error of every
// lookup (the build checks that it parses, so this stays theoretical).
std::shared_ptr<const LoadedTable> GetTable() {
  std::lock_guard lock(tableMu);
  if (!loadedTable) loadedTable = Load(EndpointTableText());
  return loadedTable;
}

// --- the location cache ---

std::shared_mutex cacheMu;
std::map<std::string, std::string> endpointCache;  // guarded by cacheMu
std::shared_mutex refreshMu;
std::map<std::string, int64_t> refreshTimes;  // guarded by refreshMu

std::mutex clockMu;
std::shared_ptr<base::Clock> clockOverride;  // guarded by clockMu

int64_t NowSeconds() {
  std::shared_ptr<base::Clock> clock;
  {
    std::lock_guard lock(clockMu);
    clock = clockOverride;
  }
  if (!clock) clock = base::SystemClock();
  return std::chrono::duration_cast<std::chrono::seconds>(clock->SystemNow().time_since_epoch())
      .count();
}

std::shared_mutex mappingMu;
const std::map<std::string, std::string> endpointMapping;  // nothing adds entries

// Member name of object v as a JSON value of kind, matched in any letter case; absent or
// null gives nullptr, another kind an error.
base::Result<const Value*> Typed(const Value& v, std::string_view name, Value::Kind kind) {
  const Value* m = Member(v, name, true);
  if (m == nullptr || m->kind == Value::Kind::kNull) return static_cast<const Value*>(nullptr);
  if (m->kind != kind) {
    return base::Fail(
        base::Error(fmt::format("json: cannot unmarshal {} into the field {} of kind {}",
                                jsonutil::KindName(m->kind), name, jsonutil::KindName(kind))));
  }
  return m;
}

// The first endpoint of a location reply, "" when the reply names none; a reply that does
// not read is an error.
base::Result<std::string> LocationEndpoint(std::string_view body) {
  auto doc = jsonutil::Parse(body);
  if (!doc) return base::Fail(doc.error());
  if (doc->kind != Value::Kind::kObject) {
    return base::Fail(base::Error(
        fmt::format("json: cannot unmarshal {} into the reply", jsonutil::KindName(doc->kind))));
  }
  auto success = Typed(*doc, "Success", Value::Kind::kBool);
  if (!success) return base::Fail(success.error());
  auto endpoints = Typed(*doc, "Endpoints", Value::Kind::kObject);
  if (!endpoints) return base::Fail(endpoints.error());
  if (*success == nullptr || !(*success)->boolean || *endpoints == nullptr) return std::string();
  auto list = Typed(**endpoints, "Endpoint", Value::Kind::kArray);
  if (!list) return base::Fail(list.error());
  if (*list == nullptr || (*list)->items.empty()) return std::string();
  const Value& first = (*list)->items.front();
  if (first.kind != Value::Kind::kObject) {
    return base::Fail(base::Error("json: cannot unmarshal an endpoint that is not an object"));
  }
  auto host = Typed(first, "Endpoint", Value::Kind::kString);
  if (!host) return base::Fail(host.error());
  return *host == nullptr ? std::string() : (*host)->text;
}

}  // namespace

std::string ResolveParam::String() const {
  Value v = Value::Object();
  v.members.emplace_back("Domain", Value::String(Domain));
  v.members.emplace_back("Product", Value::String(Product));
  v.members.emplace_back("RegionId", Value::String(RegionId));
  v.members.emplace_back("LocationProduct", Value::String(LocationProduct));
  v.members.emplace_back("LocationEndpointType", Value::String(LocationEndpointType));
  auto text = jsonutil::Write(v);
  if (!text) return "ResolveParam.String() process error:" + text.error().Message();
  return *text;
}

Resolution LocationResolver::TryResolve(const ResolveParam& param) const {
  if (param.LocationProduct.empty()) return {};
  const std::string key = param.Product + "#" + param.RegionId;
  std::string cached;
  {
    std::shared_lock lock(cacheMu);
    if (auto it = endpointCache.find(key); it != endpointCache.end()) cached = it->second;
  }
  if (!cached.empty() && !CheckCacheIsExpire(key)) return {cached, true, std::nullopt};

  if (!param.CommonApi) {
    return {"", false, base::Error("location resolver: no client to ask the location service")};
  }
  requests::CommonRequest request;
  request.Product = "Location";
  request.Version = "2015-06-12";
  request.ApiName = "DescribeEndpoints";
  request.Base().Method = "GET";
  request.SetScheme("HTTPS");
  request.Base().AcceptFormat = "JSON";
  request.SetDomain(settings::Value(settings::kLocationServiceHost));
  request.addQueryParam("Id", param.RegionId);
  request.addQueryParam("ServiceCode", param.LocationProduct);
  request.addQueryParam(
      "Type", param.LocationEndpointType.empty() ? "openAPI" : param.LocationEndpointType);
  auto response = param.CommonApi(request);
  if (!response) return {"", false, response.error()};

  auto host = LocationEndpoint(response->GetHttpContentString());
  if (!host) return {"", false, host.error()};
  if (host->empty()) return {};
  {
    std::unique_lock lock(cacheMu);
    endpointCache[key] = *host;
  }
  {
    std::unique_lock lock(refreshMu);
    refreshTimes[key] = NowSeconds();
  }
  return {*host, true, std::nullopt};
}

Resolution LocalRegionalResolver::TryResolve(const ResolveParam& param) const {
  auto loaded = GetTable();
  if (!loaded->table) return {"", false, loaded->err};
  const std::string product = base::AsciiLower(param.Product);
  const std::string region = base::AsciiLower(param.RegionId);
  for (const Product& p : loaded->table->products) {
    if (p.code != product || !p.regional) continue;
    for (const auto& [rowRegion, endpoint] : *p.regional) {
      if (rowRegion == region) return {endpoint, !endpoint.empty(), std::nullopt};
    }
    return {};
  }
  return {};
}

Resolution LocalGlobalResolver::TryResolve(const ResolveParam& param) const {
  auto loaded = GetTable();
  if (!loaded->table) return {"", false, loaded->err};
  const std::string product = base::AsciiLower(param.Product);
  for (const Product& p : loaded->table->products) {
    if (p.code != product || !p.global) continue;
    return {*p.global, !p.global->empty(), std::nullopt};
  }
  return {};
}

base::Result<std::string> Resolve(const ResolveParam& param) {
  static const std::vector<std::unique_ptr<Resolver>>* const resolvers = [] {
    auto* list = new std::vector<std::unique_ptr<Resolver>>();
    list->push_back(std::make_unique<LocationResolver>());
    list->push_back(std::make_unique<LocalRegionalResolver>());
    list->push_back(std::make_unique<LocalGlobalResolver>());
    return list;
  }();
  std::optional<base::Error> lastErr;
  for (const auto& resolver : *resolvers) {
    Resolution r = resolver->TryResolve(param);
    if (r.err) lastErr = r.err;
    if (r.supported) {
      const auto& debug = utils::Debug();
      if (debug.On()) {
        debug("resolve endpoint with {}\n", param.String());
        debug("\t{} by resolver({})\n", r.endpoint, resolver->GetName());
      }
      return r.endpoint;
    }
  }
  return base::Fail(errors::NewClientError(
      std::string(errors::kCanNotResolveEndpointErrorCode),
      fmt::format(fmt::runtime(errors::kCanNotResolveEndpointErrorMessage), param.String(), ""),
      lastErr));
}

bool CheckCacheIsExpire(const std::string& key) {
  int64_t stored = 0;
  {
    std::shared_lock lock(refreshMu);
    auto it = refreshTimes.find(key);
    if (it == refreshTimes.end()) return true;
    stored = it->second;
  }
  const int64_t now = NowSeconds();
  if (stored <= 0) {
    std::unique_lock lock(refreshMu);
    refreshTimes[key] = now;
    stored = now;
  }
  return now - stored > kCacheLifetimeSeconds;
}

std::string GetEndpointFromMap(std::string_view regionId, std::string_view product) {
  const std::string key = base::AsciiLower(regionId) + "::" + base::AsciiLower(product);
  std::shared_lock lock(mappingMu);
  auto it = endpointMapping.find(key);
  return it == endpointMapping.end() ? std::string() : it->second;
}

void SetClockForTest(std::shared_ptr<base::Clock> clock) {
  std::lock_guard lock(clockMu);
  clockOverride = std::move(clock);
}

void ClearCacheForTest() {
  std::unique_lock cache(cacheMu);
  std::unique_lock refresh(refreshMu);
  endpointCache.clear();
  refreshTimes.clear();
}

void StoreCacheForTest(const std::string& key, const std::string& host, int64_t unixSeconds) {
  std::unique_lock cache(cacheMu);
  std::unique_lock refresh(refreshMu);
  endpointCache[key] = host;
  refreshTimes[key] = unixSeconds;
}

void SetEndpointTableForTest(std::string_view text) {
  std::lock_guard lock(tableMu);
  loadedTable = Load(text);
}

}  // namespace morvex::sdk::endpoints
