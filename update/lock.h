// The updater's single-instance lock: a POSIX record lock (fcntl, a write lock over the whole
// file) on "MorvexPellonUpdateSingleLock.lock" in $TMPDIR or "/tmp".
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::update {

inline constexpr const char* kLockName = "MorvexPellonUpdateSingleLock";

// The lock file's path: $TMPDIR (or "/tmp" when unset or empty) / kLockName + ".lock".
std::string LockPath();

class SingleAppLock {
 public:
  enum class Outcome {
    kLocked,  // this process holds the lock
    kBusy,    // another process holds it
    kFailed,  // the lock could not be had for another reason (the run goes on unlocked)
  };

  // Opens the lock file as a file of our own (never through a link; a planted, foreign or
  // many-named file is replaced) and sets the lock without waiting. A lock taken on a file
  // that a releasing holder has meanwhile removed from the path is given up and taken
  // anew on the file now at the path.
  static SingleAppLock Take(const std::string& path);

  Outcome GetOutcome() const { return outcome_; }
  // Why the lock failed (kFailed).
  const std::string& Reason() const { return reason_; }

  // Removes the file from its path while still holding the lock, then closes it (which ends
  // the lock). Nothing without the lock. A lock that is never released ends with the
  // process and leaves the file.
  void Release();

  SingleAppLock(SingleAppLock&&) = default;
  SingleAppLock& operator=(SingleAppLock&&) = default;
  // Closes the file without removing it.
  ~SingleAppLock() = default;

 private:
  SingleAppLock(Outcome outcome, base::UniqueFd fd, std::string path, std::string reason)
      : outcome_(outcome), fd_(std::move(fd)), path_(std::move(path)), reason_(std::move(reason)) {}
  Outcome outcome_;
  base::UniqueFd fd_;
  std::string path_;
  std::string reason_;
};

// Tests only: a pause between the first opening of the file and setting the lock, which
// widens the window in which a holder may release it.
void SetLockPauseForTest(std::chrono::milliseconds pause);

}  // namespace morvex::update
