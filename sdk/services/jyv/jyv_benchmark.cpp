// Blocking GetParameter calls on one access-key client against the loopback fake server,
// beside plain transport round trips of the same request bytes on one transport: the
// difference is the client's own work (building, signing, logging, decoding) per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "sdk/services/jyv/jyv.h"
#include "testing/server/fake_server.h"

namespace morvex::sdk::services::jyv {
namespace {

struct Fixture {
  Fixture() : server(server::ServerOptions{}, {"jyv.cn-test.localhost"}) {
    ::setenv("MORVEX_PELLON_API_DOMAIN_SUFFIX",
             ("localhost:" + std::to_string(server.Port())).c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    server.SetReply("", "/", {200, R"({"RequestId":"r1","Parameter":{"Name":"a","Value":"v"}})"});
    auto pool = std::make_shared<requester::CertPool>();
    pool->AppendCertsFromPEM(server.CA().CertPem());
    tls = requester::TLSConfig{pool};
    (void)client.InitWithAccessKey("cn-test", "ak", "sk");
    SetEndpointDataToClient(client);
    client.SetTransport(std::make_shared<requester::HTTPTransport>(requester::ProxyFunc{}, tls));
  }
  server::FakeServer server;
  requester::TLSConfig tls;
  Client client;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_GetParameter(benchmark::State& state) {
  Fixture& f = Shared();
  const uint64_t before = f.server.ConnectionCount();
  for (auto _ : state) {
    auto request = CreateGetParameterRequest();
    request->Name = "a";
    auto result = f.client.GetParameter(*request);
    if (result.err || result.response->Parameter.Value != "v") {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.counters["newConnections"] = static_cast<double>(f.server.ConnectionCount() - before);
}
BENCHMARK(BM_GetParameter)->Iterations(1000)->UseRealTime();

void BM_SameBytesRoundTrip(benchmark::State& state) {
  Fixture& f = Shared();
  // The request exactly as the client sends it.
  std::optional<requester::HTTPRequest> sent;
  SetSendHook([&sent](const HttpClient& c, const requester::HTTPRequest& r) {
    sent = r;
    return c.httpTransport->RoundTrip(r);
  });
  auto request = CreateGetParameterRequest();
  request->Name = "a";
  (void)f.client.GetParameter(*request);
  SetSendHook(nullptr);
  if (!sent) {
    state.SkipWithError("nothing sent");
    return;
  }
  requester::HTTPTransport transport(requester::ProxyFunc{}, f.tls);
  const uint64_t before = f.server.ConnectionCount();
  for (auto _ : state) {
    auto reply = transport.RoundTrip(*sent);
    if (!reply || reply->status != 200) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.counters["newConnections"] = static_cast<double>(f.server.ConnectionCount() - before);
}
BENCHMARK(BM_SameBytesRoundTrip)->Iterations(1000)->UseRealTime();

}  // namespace
}  // namespace morvex::sdk::services::jyv
