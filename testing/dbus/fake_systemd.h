#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::dbus {

// A small stand-in for systemd's manager: the object "/org/freedesktop/systemd1" with the
// interface "org.freedesktop.systemd1.Manager" (the property "SystemState", the methods
// "StartUnit" and "StopUnit", the signal "JobRemoved"), served on its own thread. Every
// reply and signal is scripted per test; the calls it receives are recorded.
class FakeSystemd {
 public:
  struct Call {
    std::string member;  // "StartUnit" or "StopUnit"
    std::string unit;
    std::string mode;
  };

  FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;
  ~FakeSystemd();

  // Connects to the bus at `busAddress`, owns the name "org.freedesktop.systemd1" and
  // serves the manager there.
  base::Result<void> Start(const std::string& busAddress);
  // Serves the manager to direct (peer-to-peer) connections accepted on a unix socket at
  // `socketPath`, the way systemd's private socket does.
  base::Result<void> StartPrivate(const std::string& socketPath);
  // Drops every connection; calls held unanswered are dropped with them. The settings,
  // the recorded calls and the job numbering stay.
  void Stop();
  bool Running() const;

  // What "SystemState" answers (default "running").
  void SetSystemState(std::string state);
  // The units that exist; a start or stop of any other unit fails with
  // "org.freedesktop.systemd1.NoSuchUnit" (default: none).
  void SetUnits(std::set<std::string> units);
  void AddUnit(const std::string& unit);
  // The result word "JobRemoved" carries (default "done").
  void SetJobResult(std::string result);
  // The result word for jobs of one unit, in place of the common one.
  void SetUnitJobResult(const std::string& unit, std::string result);
  // Whether a job's "JobRemoved" is sent right after the reply (default true).
  void SetSendJobRemoved(bool send);
  // When false, "StartUnit" and "StopUnit" of existing units are recorded but left
  // unanswered until ReleaseHeldCalls (default true).
  void SetAnswerCalls(bool answer);
  // Answers the held calls now, each followed by its "JobRemoved" when that is on.
  void ReleaseHeldCalls();

  // Sends "JobRemoved" for a job now, on every connection.
  base::Result<void> EmitJobRemoved(const std::string& jobPath, const std::string& unit,
                                    const std::string& result);

  std::vector<Call> Calls() const;
  // Waits until at least `count` unit calls were received.
  bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const;
  // The job paths handed out so far, "/org/freedesktop/systemd1/job/<n>".
  std::vector<std::string> JobPaths() const;

 private:
  struct Server;
  struct Job {
    uint32_t id = 0;
    std::string path;
    std::string unit;
  };
  friend struct Server;

  base::Result<void> StartServer(std::unique_ptr<Server> server);

  mutable std::mutex mu_;
  mutable std::condition_variable callsChanged_;
  std::string systemState_ = "running";
  std::set<std::string> units_;
  std::string jobResult_ = "done";
  std::map<std::string, std::string> unitJobResults_;
  bool sendJobRemoved_ = true;
  bool answerCalls_ = true;
  std::vector<Call> calls_;
  std::vector<std::string> jobPaths_;
  uint32_t lastJobId_ = 0;

  std::unique_ptr<Server> server_;
};

}  // namespace morvex::dbus
