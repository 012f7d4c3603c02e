#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace morvex::dbus {

// A private dbus-daemon (session configuration) listening on a unix socket in a directory
// of the test's own. It can be stopped and started again at the same address, so a client
// sees the bus go away and come back. The daemon's own messages go to "<dir>/bus.log".
class BusDaemon {
 public:
  // Starts the daemon with its socket at "<dir>/bus" and waits until it listens.
  static base::Result<std::unique_ptr<BusDaemon>> Start(const std::string& dir);

  BusDaemon(const BusDaemon&) = delete;
  BusDaemon& operator=(const BusDaemon&) = delete;
  ~BusDaemon();

  // The client address, "unix:path=<dir>/bus".
  const std::string& Address() const { return address_; }
  bool Running() const { return pid_ > 0; }

  // Kills the daemon and waits for it; every connection to it is dropped.
  void Stop();
  // Starts it again at the same address (stopping it first when it runs).
  base::Result<void> Restart();

 private:
  explicit BusDaemon(std::string socketPath);
  base::Result<void> Launch();

  std::string socketPath_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace morvex::dbus
