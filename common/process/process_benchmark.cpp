// The runner's cost over a bare fork, exec and wait: 1,000 runs of /bin/true each, up to
// the waiter's result (the wait after the end set to 0), and of "sh -c true" with that
// wait as it is.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/spawn.h"
#include "common/log/log.h"
#include "common/process/process.h"

extern char** environ;

namespace {

// The machine is shared: the fastest of the repetitions is the one to compare.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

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
BENCHMARK(BM_RunnerTrue)
    ->Iterations(1000)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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
BENCHMARK(BM_DirectForkExecWait)
    ->Iterations(1000)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// 1,000 runs of "sh -c true" with the wait after the end as it is (200 ms at most): with
// the streams on the null device, and with output and errors through a copier into a
// SafeBuffer, against a bare posix_spawn and wait of the same command.
void BM_RunnerShTrue(benchmark::State& state) {
  morvex::log::GetLogger().SetOutput(std::make_shared<Discard>());
  const bool captured = state.range(0) != 0;
  morvex::process::ProcessCmd cmd;
  for (auto _ : state) {
    morvex::process::SafeBuffer out;
    morvex::process::Output o = captured ? morvex::process::Output(out) : morvex::process::Output();
    auto r = cmd.SyncRun("", "sh", {"-c", "true"}, o, o, {}, 0);
    if (r.exitCode != 0 || r.err) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunnerShTrue)
    ->ArgName("captured")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_DirectPosixSpawnShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", dashC[] = "-c", script[] = "true";
  char* argv[] = {sh, dashC, script, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (status != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_DirectPosixSpawnShTrue)
    ->Iterations(1000)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
// The spawner alone, without the runner's waiter and streams.
void BM_SpawnOnly(benchmark::State& state) {
  morvex::base::SpawnOptions o;
  o.path = "/bin/true";
  for (auto _ : state) {
    auto p = morvex::base::Spawn(o);
    p->Wait();
  }
}
BENCHMARK(BM_SpawnOnly)
    ->Iterations(1000)
    ->Repetitions(5)
    ->ComputeStatistics("min", Fastest)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
