// Test support for the service wrapper: doubles of the init tools (systemctl, service,
// chkconfig, initctl, runlevel) put first on PATH, which record every call and answer as
// the test scripts them; and a private mount namespace in which the service directories
// are empty memory file systems. Test-only; depends on base.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::initdoubles {

// The tools doubled by default.
std::vector<std::string> DefaultTools();

// A temporary directory whose bin/ holds one double per tool. While it lives PATH starts
// with that bin/ directory; the destructor restores PATH and removes the directory.
// A double appends one line to the call record (the tool's name and its arguments, joined
// by blanks), then prints the scripted output and exits with the scripted status for those
// exact arguments, or prints nothing and exits 0.
class InitDoubles {
 public:
  static base::Result<std::unique_ptr<InitDoubles>> Create(
      const std::vector<std::string>& tools = DefaultTools());
  ~InitDoubles();
  InitDoubles(const InitDoubles&) = delete;
  InitDoubles& operator=(const InitDoubles&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string BinDir() const { return dir_ + "/bin"; }

  // What `tool` prints and its exit status when called with exactly `args`.
  void Respond(const std::string& tool, const std::vector<std::string>& args,
               const std::string& output, int status = 0);
  // Takes the double of `tool` away (a system without that tool).
  void Remove(const std::string& tool);
  // Writes an executable script at `path` (for stand-ins of the agent itself).
  static base::Result<void> WriteScript(const std::string& path, const std::string& body);

  // The calls so far, oldest first: "systemctl enable morvex.service".
  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  InitDoubles() = default;

  std::string dir_;
  std::string oldPath_;
  int responses_ = 0;
};

// Puts this process, once, into a mount namespace of its own in which /etc is an overlay
// whose changes stay in memory. Fails (and the caller skips) when that is not possible: not root,
// no overlay support, or threads already running.
base::Result<void> EnterPrivateMountNamespace();

// Inside that namespace: fresh, empty memory file systems over /etc/systemd/system,
// /etc/init.d, /etc/rc0.d ... /etc/rc6.d, /etc/init, /run and /var/log.
base::Result<void> ResetServiceDirectories();

// Inside that namespace: a file holding `content` mounted over `target` (which must exist;
// a link is followed).
base::Result<void> MaskFile(const std::string& target, const std::string& content);

// Reads a whole file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace morvex::initdoubles
