// One sampler reading (CPU and resident size from the kept-open stat and statm) against
// two plain whole-file reads of /proc/self/stat and /proc/self/statm.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "agent/perfmon/perfmon.h"
#include "base/fd.h"

namespace {

void BM_PlainReads(benchmark::State& state) {
  for (auto _ : state) {
    auto stat = morvex::base::ReadFile("/proc/self/stat");
    auto statm = morvex::base::ReadFile("/proc/self/statm");
    benchmark::DoNotOptimize(stat);
    benchmark::DoNotOptimize(statm);
  }
}
BENCHMARK(BM_PlainReads);

void BM_Sample(benchmark::State& state) {
  auto reader = morvex::perfmon::ProcessReader::Open(::getpid());
  if (!reader) {
    state.SkipWithError("no /proc");
    return;
  }
  for (auto _ : state) {
    auto cpu = reader->CpuPercent();
    auto rss = reader->Rss();
    benchmark::DoNotOptimize(cpu);
    benchmark::DoNotOptimize(rss);
  }
}
BENCHMARK(BM_Sample);

}  // namespace

BENCHMARK_MAIN();
