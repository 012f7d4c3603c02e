#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/installed_plugins.h"

namespace morvex::vyqpluginmanager {
namespace {

class NullWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

// A fresh installation with `records` plug-ins recorded.
std::string MakeInstallation(int records) {
  char tmpl[] = "/tmp/vyqbench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/D");
  pathutil::SetExecutablePathForTest(root + "/D/morvex-service");
  log::GetLogger().SetOutput(std::make_shared<NullWriter>());
  for (int i = 0; i < records; ++i) {
    PluginInfo p;
    p.Name = "VYQ-Plugin-" + std::to_string(i);
    p.Version = "1.0." + std::to_string(i);
    p.RunPath = "bin/run";
    p.SetPluginType("Persist");
    (void)insertNewInstalledPlugin(p);
  }
  return root;
}

// One plug-in check's read: open, read every record, close (20 records).
void BM_OneShotFindAll(benchmark::State& state) {
  std::string root = MakeInstallation(20);
  for (auto _ : state) {
    auto all = getAllInstalledPlugins();
    benchmark::DoNotOptimize(all);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_OneShotFindAll);

// One install's write: open, insert (a committed transaction), close.
void BM_OneShotInsert(benchmark::State& state) {
  std::string root = MakeInstallation(0);
  PluginInfo p;
  p.Name = "VYQ-Plugin";
  p.SetPluginType("Once");
  for (auto _ : state) {
    auto key = insertNewInstalledPlugin(p);
    benchmark::DoNotOptimize(key);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_OneShotInsert);

}  // namespace
}  // namespace morvex::vyqpluginmanager
