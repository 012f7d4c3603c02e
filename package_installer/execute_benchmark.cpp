// ExecuteCmd of a script that writes 512 MiB after its success marker, against the same
// script piped into "cat >/dev/null" by the shell, in the same run; and the installer's peak
// resident size in a whole install with such a script against one with a 1 KiB script.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "package_installer/e2e_test_support.h"
#include "package_installer/package_manager.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

const char* const kChatty = "echo Installation success\nhead -c 536870912 /dev/zero\n";
const char* const kSmall = "echo Installation success\nhead -c 1024 /dev/zero\n";

struct ScriptRig {
  ScriptRig() {
    WriteText(Path(), std::string("#!/bin/sh\n") + kChatty);
    ::chmod(Path().c_str(), 0755);
  }
  std::string Path() const { return dir / "chatty.sh"; }
  TempDir dir;
};

ScriptRig& TheScript() {
  static ScriptRig rig;
  return rig;
}

void BM_ExecuteCmd512MiB(benchmark::State& state) {
  const std::string path = TheScript().Path();
  for (auto _ : state) {
    std::string out;
    if (PackageManager::ExecuteCmd(path, out, PackageManager::kOutputBufferSize) != 0 ||
        !out.starts_with("Installation success\n")) {
      state.SkipWithError("the script did not run");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{512} << 20));
}
BENCHMARK(BM_ExecuteCmd512MiB)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_ShellPipeToCat512MiB(benchmark::State& state) {
  base::SpawnOptions options;
  options.path = "/bin/sh";
  options.argv = {"/bin/sh", "-c", TheScript().Path() + " | cat >/dev/null"};
  for (auto _ : state) {
    auto child = base::Spawn(options);
    if (!child || child->Wait() != 0) state.SkipWithError("the pipe did not run");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{512} << 20));
}
BENCHMARK(BM_ShellPipeToCat512MiB)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The high-water mark of the process's resident size (VmHWM) in KiB, or -1.
long HighWaterKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs the installer ("-i foo") in a child with a private /var/tmp; the installer's own peak
// resident size in KiB, or -1. The child is traced from its exec and stopped on its way out,
// while /proc still shows the memory of the installer: that mark counts nothing from before
// the exec, whereas wait4's figure would count the pages the child shared with this large
// process until then.
long PeakRssOfInstall(const InstallerSite& site) {
  std::vector<std::string> argText = {site.exe_, "-i", "foo"};
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = site.env_;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    if (MakePrivateVarTmp() && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
      ::execve(argv[0], argv.data(), envp.data());
    }
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  // Stopped after the exec: from there on it is followed to its exit.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  long peak = -1;
  int signal = 0;
  while (::ptrace(PTRACE_CONT, pid, nullptr, signal) == 0 && ::waitpid(pid, &status, 0) == pid &&
         WIFSTOPPED(status)) {
    signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = HighWaterKiB(pid);
    } else {
      signal = WSTOPSIG(status);  // a signal for the installer: handed on
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return peak;
}

void BM_InstallPeakRss(benchmark::State& state) {
  InstallerSite site(MORVEX_INSTALLER_PATH);
  Pkg p;
  p.id = "1";
  p.name = "foo";
  p.version = "1.0";
  p.install = state.range(0) != 0 ? kChatty : kSmall;
  site.SetRepository({p});
  long peak = 0;
  for (auto _ : state) {
    long rss = PeakRssOfInstall(site);
    if (rss < 0) state.SkipWithError("the install did not run");
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
}
BENCHMARK(BM_InstallPeakRss)
    ->ArgName("chatty")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace morvex::installer
