// One "data-encryption --get-keypair" run of morvex-service against the same program's
// "--version": what the crypt client adds to a start of the program (connecting, one call,
// closing). The agent's own key store and crypt service answer on the central socket of a
// TMPDIR of the benchmark's own. Reports the medians of 20 alternating runs of each and
// their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/cryptdata/cryptdata.h"
#include "common/log/log.h"
#include "interprocess/cryptdata/server/server.h"
#include "interprocess/messagebus/server/server.h"
#include "testing/process/run_program.h"

namespace morvex::agent {
namespace {

namespace fs = std::filesystem;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

void BM_GetKeypairAgainstVersion(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "dataencryption_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  auto store = std::make_shared<cryptdata::Store>();
  (void)store->GenRsaKey("k1", 3600);
  auto served = messagebus::server::ListenAndServe(
      log::GetLogger(), "unix", (dir / "morvex_pellon_service.sock").string(), nullptr,
      {[store](messagebus::server::Registry& r) {
        cryptdata::server::RegisterPellonAgentServer(r, store);
      }});
  if (!served) {
    state.SkipWithError(served.error().Message().c_str());
    return;
  }
  const std::vector<std::string> env = {"TMPDIR=" + dir.string(), "PATH=/usr/bin:/bin"};
  auto timed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", dir.string()});
    auto start = std::chrono::steady_clock::now();
    auto o = testing_process::RunProgram(MORVEX_SERVICE_PATH, args, env);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (o.status != 0) state.SkipWithError(("run failed: " + o.err).c_str());
    return took.count();
  };
  for (auto _ : state) {
    std::vector<double> getKeypair;
    std::vector<double> version;
    for (int i = 0; i < 20; ++i) {
      version.push_back(timed({"--version"}));
      getKeypair.push_back(timed({"data-encryption", "--get-keypair"}));
    }
    state.counters["get_keypair_ms"] = Median(getKeypair);
    state.counters["version_ms"] = Median(version);
    state.counters["ratio"] = Median(getKeypair) / Median(version);
  }
  served->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_GetKeypairAgainstVersion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvex::agent
