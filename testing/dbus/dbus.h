// Package testing/dbus: a private D-Bus daemon per test with a fake systemd manager on it,
// reached through DBUS_SYSTEM_BUS_ADDRESS, so code that talks to systemd over D-Bus is
// tested without the machine's own bus. Test-only; depends on base only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "testing/dbus/bus_daemon.h"
#include "testing/dbus/fake_systemd.h"

namespace morvex::dbus {

// A temporary directory, a bus daemon in it and a fake systemd manager on that bus. While
// it lives, DBUS_SYSTEM_BUS_ADDRESS names its bus; the previous value comes back when it
// goes away.
class SystemdBus {
 public:
  static base::Result<std::unique_ptr<SystemdBus>> Start();

  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;
  ~SystemdBus();

  FakeSystemd& Fake() { return fake_; }
  BusDaemon& Daemon() { return *daemon_; }
  const std::string& Address() const { return daemon_->Address(); }
  // The test's temporary directory (removed at the end).
  const std::string& Dir() const { return dir_; }

  // The daemon and the fake go away (every connection drops) and come back at the same
  // address, the fake with its settings.
  base::Result<void> Restart();

 private:
  SystemdBus() = default;

  std::string dir_;
  std::optional<std::string> savedAddress_;
  bool addressSet_ = false;
  std::unique_ptr<BusDaemon> daemon_;
  FakeSystemd fake_;
};

// Makes a fresh directory for one test below TMPDIR (or /tmp when TMPDIR is unset or too
// long for unix socket paths).
base::Result<std::string> MakeTempDir(const std::string& prefix);
// Removes a directory tree; errors are ignored.
void RemoveTree(const std::string& dir);

}  // namespace morvex::dbus
