// Next-run computation of cron expressions, and what 1,000 idle timers cost.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/taskengine/timermanager/timer_manager.h"

namespace morvex::timermanager {
namespace {

const char* const kExpressions[] = {
    "0 */5 * * * ?",                    // every 5 minutes
    "0 30 9 ? * MON-FRI",               // working days
    "0 0 12 ? * 2#3 *",                 // third Tuesday
    "0 0 0 LW * ? *",                   // last weekday of the month
    "0 0 0 29 2 ? *",                   // leap days only
    "0 30 2 * * ? * America/New_York",  // across daylight-saving changes
    "0 0 9 1 1 ? 2090 GMT+9:00",        // far away in a fixed zone
    "*/10 * * * * ? *",                 // every 10 seconds
};

// Walks forward from one next run to the following one.
void BM_CronNextRun(benchmark::State& state) {
  const char* text = kExpressions[state.range(0)];
  FakeClock clock(SystemTime(std::chrono::seconds(1717200000)));  // 2024-06-01
  auto schedule = NewCronScheduled(text, clock);
  if (!schedule) {
    state.SkipWithError(schedule.error().what());
    return;
  }
  const Location zone = (*schedule)->Location() ? *(*schedule)->Location() : Location::Utc();
  const SystemTime start = clock.SystemNow();
  SystemTime t = start;
  for (auto _ : state) {
    auto wait = (*schedule)->NextRunFrom(t, zone);
    t = wait ? t + *wait : start;
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel(text);
}
BENCHMARK(BM_CronNextRun)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void BM_CronParse(benchmark::State& state) {
  for (auto _ : state) {
    auto schedule = NewCronScheduled("0 0 12 ? JAN-JUN 2#3,5L 2025-2030/2 Asia/Shanghai");
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(BM_CronParse)->Unit(benchmark::kMicrosecond);

struct ProcStatus {
  long threads = 0;
  long rssKb = 0;
  long vmKb = 0;
};

ProcStatus ReadStatus() {
  ProcStatus s;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    if (line.rfind("VmSize:", 0) == 0) s.vmKb = std::stol(line.substr(7));
  }
  return s;
}

void Report(benchmark::State& state, const ProcStatus& before, const ProcStatus& during, int n) {
  state.counters["threads"] = static_cast<double>(during.threads - before.threads);
  state.counters["rss_kB"] = static_cast<double>(during.rssKb - before.rssKb);
  state.counters["rss_B_per_timer"] = 1024.0 * (during.rssKb - before.rssKb) / n;
  state.counters["virt_MB"] = (during.vmKb - before.vmKb) / 1024.0;
}

// 1,000 started timers waiting for an hour: what they cost while idle.
void BM_IdleTimers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TimerManager manager;
    std::vector<std::shared_ptr<Timer>> timers;
    timers.reserve(static_cast<std::size_t>(n));
    const ProcStatus before = ReadStatus();
    for (int i = 0; i < n; ++i) {
      auto timer = *manager.CreateTimerInSeconds([] {}, 3600);
      if (auto schedule = std::dynamic_pointer_cast<MutableScheduled>(timer->Schedule())) {
        schedule->NotImmediately();
      }
      if (!timer->Run()) state.SkipWithError("Run failed");
      timers.push_back(std::move(timer));
    }
    const ProcStatus during = ReadStatus();
    Report(state, before, during, n);
    for (const auto& t : timers) manager.DeleteTimer(t);
  }
}
BENCHMARK(BM_IdleTimers)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// For comparison: the same number of waits, each on a thread of its own.
void BM_ThreadPerTimerBaseline(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    std::vector<std::thread> threads;
    const ProcStatus before = ReadStatus();
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::hours(1), [&] { return quit; });
      });
    }
    const ProcStatus during = ReadStatus();
    Report(state, before, during, n);
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_ThreadPerTimerBaseline)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvex::timermanager
