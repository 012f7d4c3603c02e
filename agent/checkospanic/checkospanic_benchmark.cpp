// ParseVmcore over a saved kernel log of 1,000,000 lines with the panic line near its end,
// against a plain line-by-line read of the same file; the resident-size growth of the
// parse is reported as a counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "agent/checkospanic/checkospanic.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "common/log/log.h"

namespace {

const std::string& LogPath() {
  static const std::string path = [] {
    std::string p = "/tmp/checkospanic_benchmark_" + std::to_string(::getpid()) + ".txt";
    std::ofstream out(p);
    for (int i = 1; i <= 1'000'000; ++i) {
      if (i == 999'000) {
        out << "[ 4711.000001] BUG: unable to handle kernel NULL pointer dereference at 08\n";
      } else {
        out << "[ " << i / 1000 << "." << i % 1000 << "] usb 1-1: new high-speed USB device number "
            << i << " using xhci_hcd\n";
      }
    }
    return p;
  }();
  return path;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_PlainLineRead(benchmark::State& state) {
  for (auto _ : state) {
    morvex::base::UniqueFd fd(::open(LogPath().c_str(), O_RDONLY | O_CLOEXEC));
    morvex::base::LineReader reader(fd.Get());
    size_t lines = 0;
    while (auto line = reader.Next()) {
      benchmark::DoNotOptimize(line->data());
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_PlainLineRead)->Unit(benchmark::kMillisecond);

void BM_ParseVmcore(benchmark::State& state) {
  const long before = ResidentKiB();
  long peak = before;
  for (auto _ : state) {
    auto parsed = morvex::checkospanic::ParseVmcore(morvex::log::GetLogger(), LogPath());
    if (!parsed) state.SkipWithError("no panic found");
    benchmark::DoNotOptimize(parsed);
    peak = std::max(peak, ResidentKiB());
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(peak - before);
}
BENCHMARK(BM_ParseVmcore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  LogPath();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(LogPath().c_str());
  return 0;
}
