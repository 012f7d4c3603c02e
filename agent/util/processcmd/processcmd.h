// Package processcmd: the small process runner the agent uses until the task engine's host
// process runner takes its place: run a program with an argument vector in a process group
// of its own, wait for it at most a time-out, and kill the group when the time runs out.
// Depends on base, common/log and base/executil only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::processcmd {

// "error occurred starting the command" and "cmd run timeout" (compare with Is()).
const base::Error& ErrStartCommand();
const base::Error& ErrCmdRunTimeout();

class ProcessCmd {
 public:
  // Runs name (a name without "/" is looked up in the absolute entries of PATH) with args,
  // standard input and output on /dev/null, in a new process group, for at most
  // timeoutSecond seconds. The program's end status is the result: a non-zero exit or a
  // signal is an error; a program that cannot start gives ErrStartCommand; on time-out the
  // whole group is killed and ErrCmdRunTimeout returned after the log line "Timeout in run
  // command.". Every run logs the command and its time-out.
  base::Result<void> SyncRunSimple(const std::string& name, const std::vector<std::string>& args,
                                   int timeoutSecond);
};

}  // namespace morvex::processcmd
