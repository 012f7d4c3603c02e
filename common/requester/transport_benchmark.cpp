// Sequential small HTTPS requests through the shared transport against the loopback fake
// server: with connection reuse, and (for comparison) with a new connection each time.
#include <benchmark/benchmark.h>

#include "common/requester/requester.h"
#include "testing/server/fake_server.h"

namespace morvex::requester {
namespace {

class Discard final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

class FixedCAProvider final : public CACertificateProvider {
 public:
  explicit FixedCAProvider(std::string pem) : pem_(std::move(pem)) {}
  base::Result<std::string> CACertificate(const log::FieldLogger&, bool) override { return pem_; }
  std::string Name() override { return "BenchmarkCA"; }

 private:
  std::string pem_;
};

struct Fixture {
  Fixture() {
    logger.SetOutput(std::make_shared<Discard>());
    server.SetReply("GET", "/tarsk/api/connection_detect", server::Reply(200, "ok"));
    ResetForTest();
    SetRootCAProviders({std::make_shared<FixedCAProvider>(server.CA().CertPem())});
  }
  log::Logger logger;
  server::FakeServer server;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

HTTPRequest SmallGet(const std::string& url) {
  HTTPRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "benchmark/1"}};
  req.timeout = std::chrono::seconds(5);
  return req;
}

void BM_SharedTransportSequentialGet(benchmark::State& state) {
  Fixture& f = Shared();
  auto transport = GetHTTPTransport(f.logger);
  HTTPRequest req = SmallGet(f.server.URL("/tarsk/api/connection_detect"));
  uint64_t connectionsBefore = f.server.ConnectionCount();
  for (auto _ : state) {
    auto resp = transport->RoundTrip(req);
    if (!resp || resp->body != "ok") {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["newConnections"] =
      static_cast<double>(f.server.ConnectionCount() - connectionsBefore);
}
BENCHMARK(BM_SharedTransportSequentialGet)->UseRealTime();

void BM_NewConnectionEachGet(benchmark::State& state) {
  Fixture& f = Shared();
  TLSConfig tls = GetHTTPTransport(f.logger)->GetTLSConfig();
  HTTPRequest req = SmallGet(f.server.URL("/tarsk/api/connection_detect"));
  for (auto _ : state) {
    HTTPTransport fresh({}, tls);
    auto resp = fresh.RoundTrip(req);
    if (!resp || resp->body != "ok") {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewConnectionEachGet)->UseRealTime();

void BM_NewConnectionSmallPool(benchmark::State& state) {
  Fixture& f = Shared();
  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPEM(f.server.CA().CertPem());
  HTTPRequest req = SmallGet(f.server.URL("/tarsk/api/connection_detect"));
  for (auto _ : state) {
    HTTPTransport fresh({}, TLSConfig{pool});
    auto resp = fresh.RoundTrip(req);
    if (!resp || resp->body != "ok") {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewConnectionSmallPool)->UseRealTime();

}  // namespace
}  // namespace morvex::requester
