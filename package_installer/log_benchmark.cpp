// One line through Log::Info (with the time-based roll test before it) against the logging
// library's own line, both to the same file.
#include <benchmark/benchmark.h>
#include <easylogging++.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "package_installer/log.h"

namespace morvex::installer {
namespace {

const std::string kText = "Read file :/usr/local/share/morvex/pellon/region-id";

void SetUpLog() {
  struct Dir {
    Dir() {
      char name[] = "/tmp/morvex_installer_log_bench.XXXXXX";
      path = ::mkdtemp(name);
      Log::get().Initialise(path + "/morvex_installer.log", 30);
    }
    ~Dir() { std::filesystem::remove_all(path); }
    std::string path;
  };
  static Dir dir;
}

void BM_LogInfo(benchmark::State& state) {
  SetUpLog();
  for (auto _ : state) Log::Info(kText);
}
BENCHMARK(BM_LogInfo);

void BM_LibraryLine(benchmark::State& state) {
  SetUpLog();
  for (auto _ : state) CLOG(INFO, "default") << kText;
}
BENCHMARK(BM_LibraryLine);

}  // namespace
}  // namespace morvex::installer
