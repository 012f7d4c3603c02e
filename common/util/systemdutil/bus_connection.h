#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "common/util/systemdutil/systemdutil.h"

namespace morvex::systemdutil {

// The error of an operation on a connection that has been closed, text
// "dbus: connection closed by user" (compare with Is()).
const base::Error& ErrClosed();

// One connection to systemd's manager: to the system bus, or directly to systemd's private
// socket. The connection is served by an event loop thread of its own that owns every
// sd-bus object; callers hand it work and wait for the answer. It is subscribed to the
// manager's "JobRemoved" signal and hands each job's result word to the queue registered
// for that job. Once the peer hangs up, every operation fails with ErrClosed.
class BusConnection {
 public:
  // An empty address means the system bus as sd-bus finds it (DBUS_SYSTEM_BUS_ADDRESS, else
  // the standard socket); a direct connection speaks to the manager as its only peer.
  struct Target {
    std::string address;
    bool direct = false;
  };
  static base::Result<std::shared_ptr<BusConnection>> Open(const Target& target);

  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection();

  // Ends the event loop and drops the connection. Waiting callers get ErrClosed.
  void Close();

  // A property of "org.freedesktop.systemd1.Manager" in its text form.
  base::Result<std::string> ManagerProperty(const base::Context& ctx, const std::string& property);

  // Calls the manager's `method` (StartUnit or StopUnit) with the unit and mode "replace".
  // On success the job is registered before any of its signals can be handled, and its
  // result word will arrive on `result`; the queue is closed when the connection goes away.
  struct Job {
    std::string path;
    std::shared_ptr<base::Chan<std::string>> result;
  };
  base::Result<Job> QueueJob(const base::Context& ctx, const std::string& method,
                             const std::string& unit);

  struct Loop;

 private:
  BusConnection();
  std::unique_ptr<Loop> loop_;
};

}  // namespace morvex::systemdutil
