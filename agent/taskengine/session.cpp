#include "agent/taskengine/session.h"

#include <thread>

#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"

namespace morvex::taskengine {
namespace {

const log::FieldLogger& Log() { return log::GetLogger(); }

}  // namespace

SessionTask::SessionTask(const models::SessionTaskInfo& info)
    : taskId_(info.SessionId),
      sessionId_(info.SessionId),
      websocketUrl_(info.WebsocketUrl),
      cmdContent_(info.CmdContent),
      username_(info.Username),
      passwordName_(info.Password),
      targetHost_(info.TargetHost),
      portNumber_(info.PortNumber),
      flowLimit_(info.FlowLimit),
      cancelFlag_(base::NewChanneledCancelFlag()) {}

std::pair<std::string, std::optional<base::Error>> SessionTask::runTask() {
  auto& factory = GetSessionFactory();
  if (factory.ContainsTask(sessionId_)) {
    Log().Error("NewSessionChannel failed");
    return {sessioncode::kSessionIdDuplicate, base::Error("NewSessionChannel failed")};
  }
  // The session channel and its plug-ins are not part of this build yet: the session is
  // registered, then ends as a channel that could not be made.
  registered_ = true;
  factory.AddSessionTask(shared_from_this());
  const std::string host = util::GetServerHost();
  if (host.empty()) return {sessioncode::kInitChannelFailed, base::Error("No available host")};
  const std::string url = "wss://" + host + std::string(util::endpoints::kSessionBackend.path) +
                          "?channelId=" + util::QueryEscape(sessionId_);
  Log().Info("url: ", url);
  base::Error err("session channels are not available in this build");
  Log().Error("NewSessionChannel failed", err.Message());
  return {sessioncode::kInitChannelFailed,
          base::Errorf("NewSessionChannel failed: {}", err.Message())};
}

base::Result<void> SessionTask::RunTask(const std::string& taskId) {
  Log().WithField("taskId", taskId).WithField("sessionId", sessionId_).Info("run task");
  auto [code, err] = runTask();
  ReportSessionResult(taskId, code);
  if (registered_) GetSessionFactory().RemoveTask(sessionId_);
  if (!err) return {};
  const std::string message = err->Message();
  metrics::GetTaskFailedEvent({"errormsg", message, "taskid", taskId, "sessionid", sessionId_,
                               "code", code, "wsURL", websocketUrl_})
      .ReportEvent();
  metrics::GetSessionFailedEvent({"sessionId", sessionId_, "errormsg", message, "taskid", taskId,
                                  "code", code, "wsURL", websocketUrl_})
      .ReportEvent();
  return base::Fail(std::move(*err));
}

void SessionTask::StopTask() {
  Log().Info("stop task ", taskId_);
  if (!hasPlugin_) {
    Log().Error("sesison plugin is invalid");
    return;
  }
  cancelFlag_->Set(base::State::kCompleted);
}

void SessionFactory::AddSessionTask(std::shared_ptr<SessionTask> task) {
  std::lock_guard lock(m_);
  const std::string id = task->SessionId();
  tasks_[id] = std::move(task);
}

std::pair<std::shared_ptr<SessionTask>, bool> SessionFactory::GetTask(
    const std::string& sessionId) const {
  std::lock_guard lock(m_);
  auto it = tasks_.find(sessionId);
  if (it == tasks_.end()) return {nullptr, false};
  return {it->second, true};
}

void SessionFactory::RemoveTask(const std::string& sessionId) {
  std::lock_guard lock(m_);
  tasks_.erase(sessionId);
}

bool SessionFactory::ContainsTask(const std::string& sessionId) const {
  std::lock_guard lock(m_);
  return tasks_.count(sessionId) != 0;
}

bool SessionFactory::IsAnyTaskRunning() const {
  std::lock_guard lock(m_);
  return !tasks_.empty();
}

SessionFactory& GetSessionFactory() {
  static SessionFactory factory;
  return factory;
}

void DoSessionTask(std::vector<models::SessionTaskInfo> sessions) {
  std::thread([sessions = std::move(sessions)] {
    for (const auto& info : sessions) {
      auto task = std::make_shared<SessionTask>(info);
      (void)task->RunTask(info.SessionId);
    }
  }).detach();
}

void ReportSessionResult(const std::string& taskId, const std::string& code) {
  const bool success =
      code == sessioncode::kOk || code == sessioncode::kNotified || code == sessioncode::kTimeout;
  const auto& endpoint = util::endpoints::kSessionStatus;
  const std::string url = util::ServerURL(endpoint) + "?channelId=" + util::QueryEscape(taskId) +
                          "&status=" + (success ? "Success" : "Failed") +
                          "&errorcode=" + util::QueryEscape(code);
  Log().Infof("post = {}", url);
  auto reply = util::HttpPostWithTimeout(url, "", "text", endpoint.timeoutSeconds, false);
  if (!reply.err) return;
  const std::string message = reply.err->Message();
  metrics::GetTaskFailedEvent(
      {"errormsg", "report session result err: " + message, "url", url, "taskid", taskId})
      .ReportEvent();
  Log().Infof("HttpPost url {} error:{} ", url, message);
}

}  // namespace morvex::taskengine
