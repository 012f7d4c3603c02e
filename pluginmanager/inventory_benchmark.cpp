// The status scan over 20 persistent plug-ins (the runner's 200 ms pause after each end
// switched off) against 20 bare fork/exec/wait of the same scripts with "--status"; and the
// wall time of the program's own "--status" run over the same installation (pause on).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "pluginmanager/executor.h"
#include "pluginmanager/inventory.h"

namespace {

namespace fs = std::filesystem;
namespace vpm = morvex::vyqpluginmanager;

constexpr int kPlugins = 20;

struct Tree {
  fs::path root;
  std::vector<std::string> scripts;
};

// root/1.0/vyq-plugin-manager (the program, linked), root/plugin with 20 persistent plug-ins
// whose "--status" exits 0.
const Tree& Installation() {
  static const Tree tree = [] {
    Tree t;
    char tmpl[] = "/tmp/inventory-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    t.root = tmpl;
    fs::create_directories(t.root / "1.0");
    std::error_code ec;
    fs::create_hard_link(PLUGIN_MANAGER_PATH, t.root / "1.0" / "vyq-plugin-manager", ec);
    if (ec) fs::copy_file(PLUGIN_MANAGER_PATH, t.root / "1.0" / "vyq-plugin-manager");
    morvex::pathutil::SetExecutablePathForTest((t.root / "1.0" / "vyq-plugin-manager").string());
    morvex::log::InitLog("inventory_benchmark.log", "", true);
    vpm::SetPLUGINDIR((t.root / "plugin").string());
    morvex::pluginmanager::SetExitPauseForBenchmark(std::chrono::milliseconds(0));
    for (int i = 0; i < kPlugins; ++i) {
      vpm::PluginInfo p;
      p.Name = "bench" + std::to_string(i);
      p.Version = "1.0";
      p.RunPath = "run.sh";
      p.Timeout = "10";
      p.SetPluginType(vpm::kPluginTypePersist);
      fs::path script = t.root / "plugin" / p.Name / p.Version / p.RunPath;
      fs::create_directories(script.parent_path());
      std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = --status ] && exit 0\nexit 1\n";
      fs::permissions(script, fs::perms(0755));
      if (!vpm::insertNewInstalledPlugin(p)) std::abort();
      t.scripts.push_back(script.string());
    }
    return t;
  }();
  return tree;
}

// Standard output on the null device while alive (the scan prints its array there).
struct Quiet {
  int saved = ::dup(STDOUT_FILENO);
  Quiet() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~Quiet() {
    ::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
};

int RunAndWait(const char* program, const char* arg) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(program, program, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void BM_ShowPluginStatus(benchmark::State& state) {
  Installation();
  for (auto _ : state) {
    Quiet quiet;
    auto [code, err] = morvex::pluginmanager::showPluginStatus();
    if (code != 0 || err) state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(state.iterations() * kPlugins);
}
BENCHMARK(BM_ShowPluginStatus)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void BM_ForkExecWaitScripts(benchmark::State& state) {
  const Tree& tree = Installation();
  for (auto _ : state) {
    for (const std::string& script : tree.scripts) {
      if (RunAndWait(script.c_str(), "--status") != 0) state.SkipWithError("run failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kPlugins);
}
BENCHMARK(BM_ForkExecWaitScripts)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// The program as the agent runs it, the runner's pause after each plug-in included.
void BM_ProgramStatusRun(benchmark::State& state) {
  const Tree& tree = Installation();
  const std::string program = (tree.root / "1.0" / "vyq-plugin-manager").string();
  for (auto _ : state) {
    if (RunAndWait(program.c_str(), "--status") != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ProgramStatusRun)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

}  // namespace
