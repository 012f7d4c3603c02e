#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "common/log/log.h"
#include "common/log/rotating_writer.h"

namespace morvex::log {
namespace {

// Lines per second through the process logger into a real day file.
void BM_LogLineToFile(benchmark::State& state) {
  static Logger* logger = [] {
    auto dir = std::filesystem::temp_directory_path() / ("log_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    RotatingWriterOptions o;
    o.pattern = (dir / "bench.log.%Y%m%d").string();
    o.linkName = (dir / "bench.log").string();
    auto* l = new Logger();
    l->SetOutput(RotatingWriter::New(o).value());
    return l;
  }();
  Entry entry = logger->WithField("taskId", "t-1234567890");
  int64_t i = 0;
  for (auto _ : state) {
    entry.Infof("task output chunk {} sent", ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace morvex::log
