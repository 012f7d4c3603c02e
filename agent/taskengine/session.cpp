#include "agent/taskengine/session.h"

#include "base/wraptask.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"

namespace morvex::taskengine {
namespace {

const log::FieldLogger& Log() { return log::GetLogger(); }

std::mutex optionsMu;
std::optional<session::SessionRunOptions> optionsForTest;

// The options of a new session: the test's, else the defaults with the process's server host.
session::SessionRunOptions RunOptions() {
  {
    std::lock_guard lock(optionsMu);
    if (optionsForTest) return *optionsForTest;
  }
  session::SessionRunOptions options;
  options.serverHost = []() -> base::Result<std::string> { return util::GetServerHost(); };
  return options;
}

}  // namespace

SessionTask::SessionTask(const models::SessionTaskInfo& info)
    : info_{info.CmdContent,   info.Username,   info.Password,   info.SessionId,
            info.WebsocketUrl, info.TargetHost, info.PortNumber, info.FlowLimit} {}

channel::ExecuteResult SessionTask::runTask(const std::shared_ptr<session::SessionTask>& task) {
  if (GetSessionFactory().ContainsTask(info_.SessionId)) {
    Log().Error("NewSessionChannel failed");
    return {sessioncode::kSessionIdDuplicate, base::Error("NewSessionChannel failed")};
  }
  session::SessionRunOptions options = RunOptions();
  options.registerTask = [this](const std::shared_ptr<session::SessionTask>& running) {
    {
      std::lock_guard lock(sessionMu_);
      session_ = running;
    }
    registered_ = true;
    GetSessionFactory().AddSessionTask(shared_from_this());
  };
  return session::RunSessionTask(task, options);
}

base::Result<void> SessionTask::RunTask(const std::string& taskId) {
  Log().WithField("taskId", taskId).WithField("sessionId", info_.SessionId).Info("run task");
  auto task = session::NewSessionTask(info_);
  task->taskId = taskId;
  auto result = runTask(task);
  ReportSessionResult(taskId, result.code);
  session::CloseSessionChannel(*task);
  if (registered_) GetSessionFactory().RemoveTask(info_.SessionId);
  session::ReportSessionFailure(*task, result);
  if (!result.err) return {};
  return base::Fail(std::move(*result.err));
}

void SessionTask::StopTask() {
  std::shared_ptr<session::SessionTask> running;
  {
    std::lock_guard lock(sessionMu_);
    running = session_;
  }
  if (running) {
    session::StopSessionTask(*running);
    return;
  }
  Log().WithField("taskId", info_.SessionId).Info("stop task");
  Log().Error("sesison plugin is invalid");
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
  if (sessions.empty()) return;
  auto shared = std::make_shared<std::vector<models::SessionTaskInfo>>(std::move(sessions));
  auto started = base::StartWithDefaultPanicHandler([shared] {
    for (const auto& info : *shared) {
      auto task = std::make_shared<SessionTask>(info);
      (void)task->RunTask(info.SessionId);
    }
  });
  if (started) return;
  // The server learns that these sessions will not run.
  Log().WithError(started.error()).Error("Failed to start the session tasks");
  for (const auto& info : *shared)
    ReportSessionResult(info.SessionId, channel::kResultUnknownError);
}

void SetSessionRunOptionsForTest(std::optional<session::SessionRunOptions> options) {
  std::lock_guard lock(optionsMu);
  optionsForTest = std::move(options);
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
