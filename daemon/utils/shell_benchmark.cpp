// run_shell against the bare minimum for the same work: fork, exec of "bash -c true" and
// wait, with nothing captured.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/utils/shell.h"

namespace morvex::daemon {
namespace {

void BM_RunShellTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto out = run_shell("true");
    if (!out || !out->succeeded) state.SkipWithError("run_shell failed");
  }
}
BENCHMARK(BM_RunShellTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ForkExecWaitBashTrue(benchmark::State& state) {
  const std::string bash = executil::LookPath("bash").value_or("/bin/bash");
  char* const argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"),
                        const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(bash.c_str(), argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("bash failed");
  }
}
BENCHMARK(BM_ForkExecWaitBashTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvex::daemon
