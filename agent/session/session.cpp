#include "agent/session/session.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/wraptask.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/requester/requester.h"
#include "common/util/endpoints.h"

namespace morvex::session {
namespace {

// The port text as a decimal number; 0 when it is not one (the dial then fails).
int PortOf(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  int port = std::stoi(text);
  return port <= 65535 ? port : 0;
}

}  // namespace

std::shared_ptr<SessionTask> NewSessionTask(const SessionTaskInfo& info) {
  auto task = std::make_shared<SessionTask>();
  task->taskId = info.SessionId;
  task->sessionId = info.SessionId;
  task->websocketUrl = info.WebsocketUrl;
  task->cmdContent = info.CmdContent;
  task->username = info.Username;
  task->passwordName = info.Password;
  task->targetHost = info.TargetHost;
  task->portNumber = info.PortNumber;
  task->flowLimit = info.FlowLimit;
  return task;
}

channel::ExecuteResult RunSessionTask(const std::shared_ptr<SessionTask>& task,
                                      const SessionRunOptions& options) {
  const auto& logger = log::GetLogger();
  channel::InputStreamMessageHandler handler;
  const bool isPort = !task->portNumber.empty();
  if (isPort) {
    task->portPlugin = port::PortPlugin::NewPortPlugin(task->sessionId, task->targetHost,
                                                       PortOf(task->portNumber), task->flowLimit);
    std::weak_ptr<port::PortPlugin> weak = task->portPlugin;
    handler = [weak](const message::Message& m) -> base::Result<void> {
      if (auto p = weak.lock()) return p->InputStreamMessageHandler(m);
      return {};
    };
  } else {
    task->shellPlugin =
        shell::ShellPlugin::NewShellPlugin(task->sessionId, task->cmdContent, task->username,
                                           task->passwordName, task->flowLimit, options.shell);
    std::weak_ptr<shell::ShellPlugin> weak = task->shellPlugin;
    handler = [weak](const message::Message& m) -> base::Result<void> {
      if (auto p = weak.lock()) return p->InputStreamMessageHandler(m);
      return {};
    };
  }
  if (options.registerTask) options.registerTask(task);

  auto host = options.serverHost ? options.serverHost() : requester::GetServerDomain(logger);
  if (!host || host->empty()) return {kResultInitChannelFailed, base::Error("No available host")};
  const std::string url =
      "wss://" + *host + "/tarsk/session/backend?channelId=" + util::QueryEscape(task->sessionId);
  logger.Info("url: " + url);

  auto channel = channel::SessionChannel::NewSessionChannel(
      url, task->sessionId, std::move(handler), task->cancelFlag, options.channel);
  if (!channel) {
    logger.WithError(channel.error()).Error("NewSessionChannel failed");
    return {kResultInitChannelFailed,
            base::Errorf("NewSessionChannel failed: {}", channel.error().Message())};
  }
  task->sessionChannel = *channel;
  if (auto opened = task->sessionChannel->Open(); !opened) {
    logger.WithError(opened.error()).Error("NewSessionChannel failed");
    return {kResultOpenChannelFailed,
            base::Errorf("NewSessionChannel failed: {}", opened.error().Message())};
  }

  struct End {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<channel::ExecuteResult> result;
  };
  auto end = std::make_shared<End>();
  auto started =
      base::StartWithDefaultPanicHandler([task, end, delay = options.pluginDelay, isPort] {
        std::this_thread::sleep_for(delay);
        const auto& logger = log::GetLogger();
        channel::ExecuteResult r;
        if (isPort) {
          logger.Info("run portPlugin");
          r = task->portPlugin->Execute(task->sessionChannel, task->cancelFlag);
        } else {
          logger.Info("run shellPlugin");
          r = task->shellPlugin->Execute(task->sessionChannel, task->cancelFlag);
        }
        std::lock_guard lock(end->mu);
        end->result = std::move(r);
        end->cv.notify_all();
      });
  if (!started) {
    logger.WithError(started.error()).Error("Start the session plug-in failed");
    return {channel::kResultUnknownError,
            base::Errorf("start the session plug-in: {}", started.error().Message())};
  }

  std::unique_lock lock(end->mu);
  if (!end->cv.wait_for(lock, options.sessionLimit, [&] { return end->result.has_value(); })) {
    logger.WithField("sessionId", task->sessionId).Info("shell timeout");
    return {channel::kResultTimeout, std::nullopt};
  }
  logger.WithField("sessionId", task->sessionId).Info("shell end");
  return *end->result;
}

void StopSessionTask(SessionTask& task) {
  const auto& logger = log::GetLogger();
  logger.WithField("taskId", task.taskId).Info("stop task");
  if (task.shellPlugin || task.portPlugin) {
    task.cancelFlag->Set(base::State::kCompleted);
  } else {
    logger.Error("sesison plugin is invalid");
  }
}

void CloseSessionChannel(SessionTask& task) {
  if (task.sessionChannel) (void)task.sessionChannel->Close();
}

void ReportSessionFailure(const SessionTask& task, const channel::ExecuteResult& result,
                          const std::function<void(const FailureEvent&)>& sendEvent) {
  if (!result.err) return;
  const std::string& msg = result.err->Message();
  FailureEvent taskFailed{false,
                          {"errormsg", msg, "taskid", task.taskId, "sessionid", task.sessionId,
                           "code", result.code, "wsURL", task.websocketUrl}};
  FailureEvent sessionFailed{true,
                             {"sessionId", task.sessionId, "errormsg", msg, "taskid", task.taskId,
                              "code", result.code, "wsURL", task.websocketUrl}};
  for (const auto& ev : {taskFailed, sessionFailed}) {
    if (sendEvent) {
      sendEvent(ev);
    } else if (ev.sessionFailed) {
      metrics::GetSessionFailedEvent(ev.keywords).ReportEvent();
    } else {
      metrics::GetTaskFailedEvent(ev.keywords).ReportEvent();
    }
  }
}

}  // namespace morvex::session
