// The one place that starts child processes (fork and exec, as a clone that shares the
// parent's memory until exec, so that no page tables are copied). Everything the child
// needs is prepared before the clone; until exec the child makes only async-signal-safe
// calls and allocates nothing. The child gets an empty signal mask and default dispositions,
// exactly the descriptors 0, 1 and 2 it is given (every other descriptor is closed on exec), and a
// failure before or in exec is reported back through a close-on-exec pipe, so Spawn
// either returns a running program or the reason it could not run.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::base {

// The identity a child runs under: exactly these ids and supplementary groups.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// What one of the child's descriptors 0, 1 and 2 is.
struct SpawnFd {
  enum Kind { kNull, kInherit, kFd };
  Kind kind = kNull;
  int fd = -1;
  static SpawnFd Null() { return {}; }             // the null device
  static SpawnFd Inherit() { return {kInherit}; }  // the parent's own descriptor
  static SpawnFd Of(int fd) { return {kFd, fd}; }  // a copy of fd (the parent keeps fd)
};

struct SpawnOptions {
  std::string path;                             // what to execute (not searched)
  std::vector<std::string> argv;                // argv[0] included; empty: {path}
  std::optional<std::vector<std::string>> env;  // none: this process's environment
  std::string dir;                              // working directory; empty: this one's
  std::optional<Credentials> credentials;
  SpawnFd stdio[3];
  bool processGroup = false;     // a process group of its own (its id the child's pid)
  bool session = false;          // a session of its own (also a group of its own)
  int controllingTerminal = -1;  // with session: this descriptor becomes its terminal
  // With processGroup: the child's group becomes the foreground group of the terminal open
  // on this descriptor (SIGTTOU blocked meanwhile) before exec.
  int foregroundTerminal = -1;
  bool shellOnNoExec = false;  // a file the kernel cannot execute is run by "/bin/sh"
  // Run in the child before credentials are changed and before exec: only
  // async-signal-safe calls, nothing allocated. Returns 0 or an errno, which fails Spawn.
  int (*childHook)(void* arg) = nullptr;
  void* childHookArg = nullptr;
};

// A started child. Copies are handles to the same child. It is reaped exactly once; after
// that it is never signalled again (its pid may name another process by then). When the
// last handle goes away a child that was not reaped is killed and reaped.
class Process {
 public:
  pid_t Pid() const;
  // A pollable descriptor that becomes readable when the child ends; -1 without one.
  int PidFd() const;
  // Sends sig to the child, or to its process group with group, unless it was reaped:
  // then "os: process already finished".
  Result<void> Signal(int sig, bool group = false) const;
  // The wait status once the child was reaped; reaps it when it has ended. Never blocks.
  std::optional<int> TryWait() const;
  // Blocks until the child ends, reaps it and returns its wait status. Signal and TryWait
  // may be called meanwhile from other threads.
  int Wait() const;

 private:
  friend Result<Process> Spawn(const SpawnOptions& options);
  struct State;
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A hook every child of this process runs, before the per-call childHook, with the same
// rules (async-signal-safe, nothing allocated; a non-zero errno fails Spawn). Meant to be
// set once, by the part of the program that changes where its children must start from
// (the agent's own cpu group); a later call replaces it, null removes it.
void SetProcessChildHook(int (*hook)(void* arg), void* arg);

// Starts the child. Errors: "fork/exec <path>: <reason>" for a failed exec,
// "chdir <dir>: <reason>", and "<step> <path>: <reason>" for the other child-side steps.
Result<Process> Spawn(const SpawnOptions& options);

// Makes pgrp the foreground process group of the terminal open on fd, with SIGTTOU blocked
// on the calling thread meanwhile (a background caller would otherwise be stopped).
Result<void> SetForegroundGroup(int fd, pid_t pgrp);

// "os: process already finished".
const Error& ErrProcessDone();

}  // namespace morvex::base
