// Session tasks (package taskengine): the session records of a fetch become session tasks
// that run one after another on a thread of their own; the registry of running sessions
// lets the server stop one by its id; each session's end is reported to the server.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/session/session.h"
#include "agent/taskengine/models/models.h"
#include "base/error.h"

namespace morvex::taskengine {

// The result codes a session ends with.
namespace sessioncode {
inline constexpr char kOk[] = "Ok";
inline constexpr char kNotified[] = "Notified";
inline constexpr char kTimeout[] = "Timeout";
inline constexpr char kSessionIdDuplicate[] = "Session_id_duplicate";
inline constexpr char kInitChannelFailed[] = "Init_channel_failed";
inline constexpr char kOpenChannelFailed[] = "Open_channel_failed";
}  // namespace sessioncode

// One interactive session.
class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  explicit SessionTask(const models::SessionTaskInfo& info);

  // Runs the session to its end, reports its code, removes the entry it registered and
  // raises the failure events; the session's error, if any.
  base::Result<void> RunTask(const std::string& taskId);
  // Asks the running session to end ("Notified"); callable from any thread.
  void StopTask();

  const std::string& SessionId() const { return info_.SessionId; }

 private:
  // The session itself: its result code and error.
  channel::ExecuteResult runTask(const std::shared_ptr<session::SessionTask>& task);

  session::SessionTaskInfo info_;
  std::atomic<bool> registered_{false};  // this task made the registry entry
  // The running session, set once its plug-in exists; only then can a stop reach it.
  std::mutex sessionMu_;
  std::shared_ptr<session::SessionTask> session_;
};

// The registry of running sessions by session id; every operation holds its mutex.
class SessionFactory {
 public:
  // Registers under the task's session id, replacing any entry.
  void AddSessionTask(std::shared_ptr<SessionTask> task);
  std::pair<std::shared_ptr<SessionTask>, bool> GetTask(const std::string& sessionId) const;
  void RemoveTask(const std::string& sessionId);
  bool ContainsTask(const std::string& sessionId) const;
  bool IsAnyTaskRunning() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<SessionTask>> tasks_;
};

// The process's registry, made on first use.
SessionFactory& GetSessionFactory();

// Runs the sessions of one fetch, one after another, on a thread of their own; returns at
// once (also for an empty list).
void DoSessionTask(std::vector<models::SessionTaskInfo> sessions);

// Test seam: the run options of the sessions started from now on (the registration is
// always this package's own). Unset: the defaults with the process's server host.
void SetSessionRunOptionsForTest(std::optional<session::SessionRunOptions> options);

// Posts the session's end: "Success" for "Ok", "Notified" and "Timeout", else "Failed". One
// try; a failure is logged and raised as an event.
void ReportSessionResult(const std::string& taskId, const std::string& code);

}  // namespace morvex::taskengine
