#include "common/process/processcollection/processcollection.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/fd.h"
#include "common/log/log.h"

namespace morvex::processcollection {
namespace {

constexpr std::chrono::seconds kProbeTimeLimit{5};

bool Vanished(const base::Error& err) { return err.Errno() == ENOENT || err.Errno() == ESRCH; }

// Whether one of the NUL-separated arguments in the file cmdlinePath is arg.
bool NamesArgument(const std::string& cmdlinePath, std::string_view arg) {
  auto cmdline = base::ReadFile(cmdlinePath);
  if (!cmdline) return false;
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = std::min(cmdline->find('\0', at), cmdline->size());
    if (std::string_view(*cmdline).substr(at, end - at) == arg) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

base::Result<ProcessTable> ProbeProcesses(const std::string& procRoot) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeLimit;
  std::vector<pid_t> pids;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
    if (!dir) {
      return base::Fail(base::Errorf("probe all processes failed, {}",
                                     base::Error::FromErrno("open " + procRoot)));
    }
    while (dirent* e = ::readdir(dir.get())) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
  }
  std::sort(pids.begin(), pids.end());

  ProcessTable table;
  for (pid_t pid : pids) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(
          base::Errorf("probe all processes failed, {}", base::ErrDeadlineExceeded()));
    }
    const std::string base = procRoot + "/" + std::to_string(pid);
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    auto stat = base::ReadFile(base + "/stat");
    if (!stat && Vanished(stat.error())) continue;
    size_t open = stat ? stat->find('(') : std::string::npos;
    size_t close = stat ? stat->rfind(')') : std::string::npos;
    pid_t ppid = -1;
    if (open != std::string::npos && close != std::string::npos && close > open &&
        std::sscanf(stat->c_str() + close + 1, " %*c %d", &ppid) != 1) {
      ppid = -1;
    }
    if (ppid < 0) {
      base::Error cause = stat ? base::Errorf("malformed {}/stat", base) : stat.error();
      return base::Fail(base::Errorf("get ppid of pid[{}] failed,  {}", pid, cause));
    }
    std::string name;
    if (auto cmdline = base::ReadFile(base + "/cmdline")) {
      while (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
      std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
      name = std::move(*cmdline);
    }
    if (name.empty()) name = stat->substr(open + 1, close - open - 1);
    table.children[ppid].push_back(pid);
    table.names[pid] = std::move(name);
  }
  return table;
}

base::Result<void> ProcessTree::AddProcess(const base::Process& process) {
  log::GetLogger().Infof("ProcessTree add process {} ", process.Pid());
  processList_.push_back(process);
  return {};
}

base::Result<void> ProcessTree::KillAll() {
  auto table = ProbeProcesses(procRoot_);
  if (!table) return base::Fail(base::Errorf("Probe process failed: {}", table.error()));
  auto failed = [&](pid_t pid, const base::Error& err) {
    auto it = table->names.find(pid);
    return base::Fail(base::Errorf("Failed to kill main or descendant process {}({}): {}", pid,
                                   it == table->names.end() ? "unknown" : it->second, err));
  };
  for (const base::Process& process : processList_) {
    const pid_t mainPid = process.Pid();
    // Once reaped, the pid and its "children" in the table may be other processes.
    if (process.TryWait()) return failed(mainPid, base::ErrProcessDone());

    // The descendants in kill order: each one's subtree before itself.
    std::vector<pid_t> order;
    std::set<pid_t> seen = {mainPid};
    std::vector<std::pair<pid_t, size_t>> stack = {{mainPid, 0}};
    while (!stack.empty()) {
      auto& [pid, next] = stack.back();
      auto kids = table->children.find(pid);
      if (kids != table->children.end() && next < kids->second.size()) {
        pid_t child = kids->second[next++];
        if (seen.insert(child).second) stack.emplace_back(child, 0);
        continue;
      }
      if (pid != mainPid) order.push_back(pid);
      stack.pop_back();
    }
    for (pid_t pid : order) {
      // One that ended since the probe is no failure.
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        return failed(pid, base::Error::FromErrno(errno, "kill"));
      }
    }
    if (auto killed = process.Signal(SIGKILL); !killed) return failed(mainPid, killed.error());
  }
  return {};
}

void ShellScript::SetScriptPath(std::string path) {
  std::lock_guard lock(mu_);
  scriptPath_ = std::move(path);
}

base::Result<void> ShellScript::AddProcess(const base::Process& process) {
  std::lock_guard lock(mu_);
  processList_.push_back(process);
  return {};
}

base::Result<void> ShellScript::KillAll() {
  std::string scriptPath;
  std::vector<base::Process> processes;
  {
    std::lock_guard lock(mu_);
    scriptPath = scriptPath_;
    processes = processList_;
  }
  auto failed = [](pid_t pid, const base::Error& err) {
    return base::Fail(base::Errorf("Failed to kill process {}: {}", pid, err));
  };
  for (const base::Process& process : processes) {
    const pid_t mainPid = process.Pid();
    // Once reaped, the pid and its "children" in the table may be other processes.
    if (process.TryWait()) return failed(mainPid, base::ErrProcessDone());
    // The script's process is found while the shell is its parent, and killed after the
    // shell: killed first, the shell could see it end and exit by itself before its own kill.
    std::vector<pid_t> script;
    for (pid_t child : scriptPath.empty() ? std::vector<pid_t>{} : childrenOf(mainPid)) {
      if (NamesArgument(procRoot_ + "/" + std::to_string(child) + "/cmdline", scriptPath)) {
        script.push_back(child);
      }
    }
    if (auto killed = process.Signal(SIGKILL); !killed) return failed(mainPid, killed.error());
    for (pid_t child : script) {
      if (::kill(child, SIGKILL) != 0 && errno != ESRCH) {
        return failed(child, base::Error::FromErrno(errno, "kill"));
      }
    }
  }
  return {};
}

std::vector<pid_t> ShellScript::childrenOf(pid_t pid) const {
  auto table = ProbeProcesses(procRoot_);
  if (!table) {
    log::GetLogger().WithError(table.error()).Warn("Probe process failed");
    return {};
  }
  auto kids = table->children.find(pid);
  return kids == table->children.end() ? std::vector<pid_t>{} : kids->second;
}

}  // namespace morvex::processcollection
