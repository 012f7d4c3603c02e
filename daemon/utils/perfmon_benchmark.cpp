// The sampler's reading and one whole sample against the bare minimum for the same data:
// two plain whole-file reads of /proc/stat and /proc/<pid>/stat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "daemon/utils/perfmon.h"

namespace morvex::daemon {
namespace {

const uint32_t kPid = static_cast<uint32_t>(::getpid());

void BM_ReadProcStat(benchmark::State& state) {
  for (auto _ : state) {
    auto stat = read_proc_stat(kPid);
    if (!stat) state.SkipWithError("read_proc_stat failed");
    benchmark::DoNotOptimize(stat);
  }
}
BENCHMARK(BM_ReadProcStat)->Unit(benchmark::kMicrosecond);

void BM_OneSample(benchmark::State& state) {
  auto monitor = create_perfmon(kPid);
  auto previous = read_proc_stat(kPid);
  if (!monitor || !previous) {
    state.SkipWithError("no monitor");
    return;
  }
  SampleQueue queue(SampleQueue::kUnbounded);
  for (auto _ : state) {
    auto sample = take_sample(*monitor, *previous);
    if (!sample) state.SkipWithError("take_sample failed");
    if (*sample) queue.Send(**sample);
    benchmark::DoNotOptimize(queue.TryRecv());
  }
}
BENCHMARK(BM_OneSample)->Unit(benchmark::kMicrosecond);

void ReadWhole(const std::string& path, std::string& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  buffer.clear();
  char chunk[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;) buffer.append(chunk, n);
  if (fd >= 0) ::close(fd);
}

void BM_TwoPlainReads(benchmark::State& state) {
  const std::string self = "/proc/" + std::to_string(kPid) + "/stat";
  std::string a, b;
  for (auto _ : state) {
    ReadWhole("/proc/stat", a);
    ReadWhole(self, b);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_TwoPlainReads)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvex::daemon
