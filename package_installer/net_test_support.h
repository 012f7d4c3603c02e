// Test support of the installer's request tests: an installation tree the installer's
// paths point at, its log in a file of the test run, and child processes in private
// namespaces.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "package_installer/installer_test_support.h"
#include "package_installer/log.h"
#include "package_installer/pellon_path.h"

namespace morvex::installer::testsupport {

// The process's log, set up once on a file of the run (unless the test binary set it up
// already); Since(mark) gives what was logged after a mark.
class TestLog {
 public:
  static TestLog& Get() {
    static TestLog log;
    return log;
  }
  std::size_t Mark() const { return ReadAll().size(); }
  std::string Since(std::size_t mark) const {
    std::string text = ReadAll();
    return mark < text.size() ? text.substr(mark) : "";
  }

 private:
  TestLog() { Log::get().Initialise(dir_ / "morvex_installer.log", 30); }
  std::string ReadAll() const {
    std::string text = ReadText(Log::get().GetFileName());
    return text == "<missing>" ? "" : text;
  }
  TempDir dir_;
};

// An installation: the executable is <root>/bin/morvex_installer (through the link seam),
// so the CA file is <root>/bin/config/GlobalSignRootCA.crt and the region file
// <root>/bin/../region-id.
class InstallTree {
 public:
  InstallTree() {
    ::mkdir((dir_ / "bin").c_str(), 0755);
    ::symlink((dir_ / "bin/morvex_installer").c_str(), (dir_ / "exe").c_str());
    PellonPath::SetExecutableLinkForTest(dir_ / "exe");
  }
  ~InstallTree() { PellonPath::SetExecutableLinkForTest(""); }
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  std::string Bin() const { return dir_ / "bin"; }
  std::string CAFile() const { return dir_ / "bin/config/GlobalSignRootCA.crt"; }
  std::string RegionFile() const { return dir_ / "region-id"; }
  void WriteCA(const std::string& pem) const {
    ::mkdir((dir_ / "bin/config").c_str(), 0755);
    WriteText(CAFile(), pem);
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// Runs body in a child process that first unshares the given namespaces (0: none); the
// child's result text comes back, or "<child failed>" when it could not report.
inline std::string RunInChild(int unshareFlags, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<child failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result =
        unshareFlags == 0 || ::unshare(unshareFlags) == 0 ? body() : "<unshare failed>";
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "<child failed>";
}

// Root may make namespaces here (a container may still refuse them).
inline bool CanUnshare(int flags) {
  return ::geteuid() == 0 && RunInChild(flags, [] { return std::string("ok"); }) == "ok";
}

}  // namespace morvex::installer::testsupport
