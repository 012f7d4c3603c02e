// Output throughput: dd writes N bytes in 64 KiB blocks into an OutputBuffer with quotas
// 6000 and 6000, up to the reader having taken every byte, and into the store used while
// the ring buffer is switched off. The peak resident size after each size shows that
// memory does not grow with the output.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/taskengine/outputbuffer/outputbuffer.h"
#include "common/log/log.h"
#include "common/process/process.h"

namespace {

class Discard final : public morvex::log::Writer {
 public:
  morvex::base::Result<void> Write(std::string_view) override { return {}; }
};

void BM_DdIntoOutputBuffer(benchmark::State& state) {
  morvex::log::GetLogger().SetOutput(std::make_shared<Discard>());
  const int64_t blocks = state.range(0) / 65536;
  const int64_t total = blocks * 65536;
  for (auto _ : state) {
    morvex::outputbuffer::OutputBuffer buffer;
    auto fd = buffer.Init(6000, 6000);
    if (!fd) {
      state.SkipWithError("init failed");
      break;
    }
    morvex::process::ProcessCmd cmd;
    cmd.SetExitPauseForBenchmark(std::chrono::milliseconds(0));
    auto r = cmd.SyncRun(
        "", "dd", {"if=/dev/zero", "bs=64k", "count=" + std::to_string(blocks), "status=none"},
        morvex::process::Output::Fd(*fd), {}, {}, 0);
    std::string kept = buffer.ReadAll();
    if (r.exitCode != 0 || kept.size() != 12000 || buffer.Dropped() != total - 12000) {
      state.SkipWithError("not every byte was taken");
    }
    (void)buffer.Uninit();
  }
  state.SetBytesProcessed(state.iterations() * total);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_KiB"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_DdIntoOutputBuffer)
    ->Arg(10 << 20)
    ->Arg(int64_t{1} << 30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same through the runner's copier into the store used while the ring buffer is off
// (front 8048 bytes, tail 12000). Run it with a filter of its own for its peak alone.
void BM_DdIntoBoundedOutput(benchmark::State& state) {
  morvex::log::GetLogger().SetOutput(std::make_shared<Discard>());
  const int64_t blocks = state.range(0) / 65536;
  const int64_t total = blocks * 65536;
  for (auto _ : state) {
    morvex::outputbuffer::BoundedOutput output(8048, 12000);
    morvex::process::ProcessCmd cmd;
    auto r = cmd.SyncRun(
        "", "dd", {"if=/dev/zero", "bs=64k", "count=" + std::to_string(blocks), "status=none"},
        morvex::process::Output(output), morvex::process::Output(output), {}, 0);
    auto rest = output.Since(0, 12000);
    if (r.exitCode != 0 || rest.bytes.size() != 12000 || rest.dropped != total - 12000) {
      state.SkipWithError("not every byte was taken");
    }
  }
  state.SetBytesProcessed(state.iterations() * total);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_KiB"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_DdIntoBoundedOutput)->Arg(200'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
