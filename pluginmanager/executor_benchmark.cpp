// The plug-in runner against a bare fork/exec/wait of the same program: 1,000 runs of
// "true" each, the runner's 200 ms pause after the end switched off.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/log/log.h"
#include "pluginmanager/executor.h"

namespace {

using morvex::pluginmanager::executePlugin;

constexpr int kRuns = 1000;
constexpr const char* kTrue = "/bin/true";

void Setup() {
  static const bool once = [] {
    morvex::log::InitLog("pluginmanager_benchmark.log", "", true);
    morvex::log::GetLogger().SetErrorCallback([](const morvex::base::Error&) {});
    morvex::pluginmanager::SetExitPauseForBenchmark(std::chrono::milliseconds(0));
    return true;
  }();
  (void)once;
}

void BM_ExecutePlugin(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      auto r = executePlugin(kTrue, {}, 10, {}, true, {});
      if (r.exitCode != 0) state.SkipWithError("run failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_ExecutePlugin)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_ForkExecWait(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(kTrue, kTrue, static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (status != 0) state.SkipWithError("run failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_ForkExecWait)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
