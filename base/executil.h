// Package executil: finding external programs on the search path and running them as
// child processes (argument vectors, never shell text built from values) through
// base/spawn.h. Depends on base only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"

namespace morvex::executil {

// The time limit of the short system probes (init-system and distribution checks): long
// enough for a loaded machine, short enough that a hung tool cannot stall its caller.
inline constexpr std::chrono::seconds kProbeTimeLimit{30};

// Wrapped by the look-up error of a name found in no directory of PATH.
const base::Error& ErrNotFound();

// A name without "/" is searched in the directories of PATH in order, taking the first
// regular file with an execute permission bit. Relative and empty entries of PATH are
// skipped: a match in the working directory is never accepted. A name with "/" is
// checked the same way but not searched. Errors read `exec: "<name>": <reason>`.
base::Result<std::string> LookPath(const std::string& name);

// How a started program ended when it did not exit with status 0.
struct ExitError : base::ErrorDetail {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;
};

// The error of a wait status that is not a plain exit with status 0: "exit status N" or
// "signal: <name>" (with " (core dumped)"), carrying ExitError.
base::Error StatusError(int status);

// The description of one program run. Fill the fields, then Run (or Start and Wait).
// A stream goes to /dev/null unless it is captured or given a descriptor.
class Cmd {
 public:
  Cmd();
  Cmd(Cmd&&) noexcept;
  Cmd& operator=(Cmd&&) noexcept;
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;
  // A started process that was not waited for is killed and reaped.
  ~Cmd();

  std::string Path;                             // the program to execute
  std::vector<std::string> Args;                // argv; Args[0] is the name
  std::optional<std::vector<std::string>> Env;  // none: the current environment
  std::string Dir;                              // working directory; empty: the current one
  bool Setpgid = false;  // own process group; Kill and cancellation then kill the whole group
  // With Setpgid: the child's group becomes the foreground group of the terminal open on
  // this descriptor before exec; -1: the terminal is left alone. Taking the terminal back
  // afterwards is the caller's (base::SetForegroundGroup).
  int ForegroundTerminal = -1;
  std::optional<base::Credentials> Credential;  // none: this process's identity
  std::string* Stdout = nullptr;                // captures standard output
  std::string* Stderr = nullptr;                // captures standard error (may equal Stdout)
  // Descriptors the child gets as its standard streams (not captured ones); the caller
  // keeps them. -1: /dev/null.
  int StdinFd = -1;
  int StdoutFd = -1;
  int StderrFd = -1;
  // Wait returns once the process has exited, with what the pipes hold at that moment; a
  // descendant that keeps them open is not waited for.
  bool StopReadingAtExit = false;
  // At most this many bytes are kept in each capture; the rest is read and dropped, so the
  // child never blocks on a full pipe.
  std::size_t CaptureLimit = static_cast<std::size_t>(-1);
  // A file the kernel cannot execute (a script without an interpreter line) is run by
  // "/bin/sh" with the path as its one word (see base::SpawnOptions::shellOnNoExec).
  bool ShellOnNoExec = false;
  // Run in the child before exec (see base::SpawnOptions::childHook).
  int (*ChildHook)(void* arg) = nullptr;
  void* ChildHookArg = nullptr;

  base::Result<void> Start();
  // Waits for the end, collecting captured output. A non-zero status or a signal is an
  // error ("exit status N", "signal: killed") carrying ExitError.
  base::Result<void> Wait();
  base::Result<void> Run();
  // Runs with standard output captured into out.
  base::Result<void> Output(std::string& out);
  // Runs with standard output and standard error captured together into out.
  base::Result<void> CombinedOutput(std::string& out);

  pid_t Pid() const;  // -1 before a successful Start
  // A handle to the started process, none before a successful Start.
  std::optional<base::Process> Process() const;
  // Kills the process (its group with Setpgid) unless it was already reaped.
  void Kill();
  // Sends sig to the process alone unless it was already reaped (base::ErrProcessDone).
  base::Result<void> Signal(int sig) const;

 private:
  friend Cmd Command(const std::string&, std::vector<std::string>);
  friend Cmd CommandWithContext(const base::Context&, const std::string&, std::vector<std::string>);
  struct State;
  std::unique_ptr<State> state_;
};

// A description for running name with args. A failed look-up is kept and returned by Start.
Cmd Command(const std::string& name, std::vector<std::string> args = {});
// The same; the process is killed once the context ends (while Wait runs). A context that
// ended before Start makes Start fail with base::ErrCanceled or base::ErrDeadlineExceeded.
Cmd CommandWithContext(const base::Context& ctx, const std::string& name,
                       std::vector<std::string> args = {});
// A probe run: its own process group, killed as a group after kProbeTimeLimit.
Cmd ProbeCommand(const std::string& name, std::vector<std::string> args = {});

}  // namespace morvex::executil
