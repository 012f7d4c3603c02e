// Package single: makes sure only one agent process runs the service on a machine (an
// advisory record lock on a file in the temporary directory) and publishes the running
// agent's process id in a pid file for the guard daemon. Depends on base and
// common/pathutil only; nothing of the agent.
#pragma once

#include <string>

#include "base/error.h"

namespace morvex::single {

// "the program is already running": another process holds the lock.
const base::Error& ErrAlreadyRunning();

// The pid file the guard daemon reads.
inline constexpr const char* kPidFile = "/var/tmp/morvex-service.pid";

// A full path for the lock file; empty (the default, which the agent keeps) means the
// directory named by TMPDIR ("/tmp" when that is empty) joined with the name + ".lock".
void SetLockfile(std::string path);
// Test seam: the pid file's path (empty restores kPidFile).
void SetPidFileForTest(std::string path);

// One named lock. The lock belongs to the process: it is held until the process ends,
// whatever becomes of this object, and a second CheckLock in the same process succeeds.
class Single {
 public:
  explicit Single(std::string name) : name_(std::move(name)) {}

  // The lock file's path.
  std::string Filename() const;

  // Takes the lock and writes this process's id into the pid file. ErrAlreadyRunning when
  // another process holds the lock; any other error means the lock file could not be
  // opened: nothing is locked and no pid file is written. A failure to write the pid file
  // is ignored.
  //
  // Neither file is ever written or chmod-ed through a link or a second name: a lock file
  // that is a link, not a regular file, not owned by this process's user or has more than
  // one name is replaced by a new one (mode 0600), and so is a pid file of that kind (mode
  // 0644). A lock file with more names that another process holds locked is the running
  // agent's: ErrAlreadyRunning, and it stays as it is.
  base::Result<void> CheckLock();

 private:
  std::string name_;
  int file_ = -1;  // the open lock file, shared by every Single of the process on that path
};

}  // namespace morvex::single
