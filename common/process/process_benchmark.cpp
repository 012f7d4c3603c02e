// The runner's cost over a bare fork, exec and wait: 1,000 runs of /bin/true each, up to
// the waiter's result (the pause after the end set to 0).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "common/log/log.h"
#include "common/process/process.h"

namespace {

class Discard final : public morvex::log::Writer {
 public:
  morvex::base::Result<void> Write(std::string_view) override { return {}; }
};

void BM_RunnerTrue(benchmark::State& state) {
  morvex::log::GetLogger().SetOutput(std::make_shared<Discard>());
  morvex::process::ProcessCmd cmd;
  cmd.SetExitPauseForBenchmark(std::chrono::milliseconds(0));
  for (auto _ : state) {
    auto r = cmd.SyncRun("", "/bin/true", {}, {}, {}, {}, 0);
    if (r.exitCode != 0 || r.err) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunnerTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectForkExecWait(benchmark::State& state) {
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(path, argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (status != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_DirectForkExecWait)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
