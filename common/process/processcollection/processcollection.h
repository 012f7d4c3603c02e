// Package processcollection: groups of started processes that a run kills together:
// ProcessTree, which kills a process with all of its descendants (found in the process
// table), the descendants first, and ShellScript, which kills the shell started for a
// script file together with the process that runs the file. Depends on base and common/log.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"

namespace morvex::processcollection {

class ProcessCollection {
 public:
  virtual ~ProcessCollection() = default;
  virtual base::Result<void> AddProcess(const base::Process& process) = 0;
  virtual base::Result<void> Dispose() = 0;
  virtual base::Result<void> KillAll() = 0;
  virtual std::string Name() const = 0;
};

// The process table as one probe saw it.
struct ProcessTable {
  std::map<pid_t, std::vector<pid_t>> children;  // in the order the processes were listed
  std::map<pid_t, std::string> names;            // command line, else short name
};

// Reads every process below procRoot ("/proc") within five seconds. A process that ends
// while it is read is left out.
base::Result<ProcessTable> ProbeProcesses(const std::string& procRoot = "/proc");

class ProcessTree final : public ProcessCollection {
 public:
  explicit ProcessTree(std::string name, std::string procRoot = "/proc")
      : name_(std::move(name)), procRoot_(std::move(procRoot)) {}

  // Never fails.
  base::Result<void> AddProcess(const base::Process& process) override;
  base::Result<void> Dispose() override { return {}; }
  // For each added process in order: SIGKILL to each descendant (depth first, a child's
  // subtree before the child), then to the process itself. A descendant that is already
  // gone is passed over; the first other failure ends the kill. A process that was already
  // reaped is not signalled (nor anything under its old pid): that is a failure.
  base::Result<void> KillAll() override;
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::string procRoot_;
  std::vector<base::Process> processList_;
};

// The shell started as "sh -c <script file>" and the script it runs. A shell that replaces
// itself with the command (bash) is the script's process; one that forks for it (dash) has
// the script in a child, which outlives a kill of the shell alone. KillAll kills, for each
// added process, the process, then its children whose arguments name the script file (found
// before the kill); the script's own children are left alone either way.
class ShellScript final : public ProcessCollection {
 public:
  explicit ShellScript(std::string name, std::string procRoot = "/proc")
      : name_(std::move(name)), procRoot_(std::move(procRoot)) {}

  // The file the shell runs; until it is set only the added processes are killed.
  void SetScriptPath(std::string path);
  // Never fails.
  base::Result<void> AddProcess(const base::Process& process) override;
  base::Result<void> Dispose() override { return {}; }
  // A child that is already gone is passed over; an unreadable process table leaves the
  // children (logged); a process that was already reaped is not signalled: that is a
  // failure, as is the first failed kill.
  base::Result<void> KillAll() override;
  std::string Name() const override { return name_; }

 private:
  std::vector<pid_t> childrenOf(pid_t pid) const;

  std::string name_;
  std::string procRoot_;
  mutable std::mutex mu_;  // guards scriptPath_ and processList_: Cancel comes from any thread
  std::string scriptPath_;
  std::vector<base::Process> processList_;
};

}  // namespace morvex::processcollection
