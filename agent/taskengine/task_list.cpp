#include "agent/taskengine/task_list.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "agent/taskengine/task_dispatcher.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/requester/transport.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"
#include "common/util/strictjson/strictjson.h"
#include "common/util/timetool/timetool.h"

namespace morvex::taskengine {
namespace {

constexpr auto kRetryWait = std::chrono::seconds(2);
constexpr int kPasses = 4;
constexpr int32_t kCodeAskAgain = 408;

models::RunTaskInfo RunTaskOf(taskInfo&& entry, const std::string& instanceId) {
  models::RunTaskInfo info = std::move(entry.Task);
  info.InstanceId = instanceId;
  info.Output = entry.Output;
  info.Repeat = std::move(entry.Repeat);
  if (info.Repeat.empty()) {
    info.Repeat = info.Cronat.empty() ? models::RunTaskOnce : models::RunTaskCron;
  }
  if (info.EnableParameter) {
    info.BuiltinParameters["InstanceId"] = instanceId;
    info.BuiltinParameters["CommandId"] = info.CommandId;
    info.BuiltinParameters["InvokeId"] = info.TaskId;
  }
  return info;
}

std::string TaskListURL(const std::string& host, const FetchReason& reason,
                        const std::string& taskId, int32_t taskType, bool isColdstart) {
  if (taskType == kFetchSessionList) {
    std::string url = "https://" + host + std::string(util::endpoints::kSessionList.path);
    if (!taskId.empty()) url += "?channelId=" + util::QueryEscape(taskId);
    return url;
  }
  std::string url = "https://" + host + std::string(util::endpoints::kTaskList.path);
  if (reason == kFetchReasonStartup) {
    url += fmt::format("?reason={}&cold_start={}", reason, isColdstart);
  } else {
    url += "?reason=" + reason;
  }
  if (!taskId.empty()) url += "&taskId=" + util::QueryEscape(taskId);
  timetool::TimeWithZone now = timetool::NowWithTimezoneName();
  url += fmt::format("&currentTime={}&offset={}&timeZone={}&concurrency={}&concurrencyHardLimit={}",
                     now.now.UnixMilli(), now.offset, util::QueryEscape(now.name),
                     GetDispatcher().Concurrency(), flagging::GetTaskConcurrencyHardlimit());
  return url;
}

void LogInvalidReply(std::size_t size, const base::Error& err) {
  log::GetLogger().WithField("jsonSize", size).WithError(err).Error("Invalid task info json");
}

}  // namespace

std::pair<int32_t, taskCollection> parseTaskInfo(std::string_view text) {
  if (text.size() > kMaxTaskListBytes) {
    LogInvalidReply(text.size(),
                    base::Errorf("the reply is longer than {} bytes", kMaxTaskListBytes));
    return {0, {}};
  }
  // Straight into the records, each list bounded: a reply of many small entries costs
  // no more than its records.
  tasks reply;
  if (auto decoded = strictjson::UnmarshalStream(
          text, reply, {.maxItems = kMaxTaskListItems, .maxTotalItems = 10 * kMaxTaskListItems});
      !decoded) {
    LogInvalidReply(text.size(), decoded.error());
    return {0, {}};
  }
  taskCollection out;
  for (auto [entries, infos] :
       {std::pair{&reply.RunTasks, &out.runInfos}, std::pair{&reply.StopTasks, &out.stopInfos},
        std::pair{&reply.TestTasks, &out.testInfos}}) {
    infos->reserve(entries->size());
    for (auto& entry : *entries) infos->push_back(RunTaskOf(std::move(entry), reply.InstanceId));
    *entries = {};
  }
  out.sendFiles.reserve(reply.SendFileTasks.size());
  for (auto& entry : reply.SendFileTasks) {
    entry.Task.Output = entry.Output;
    out.sendFiles.push_back(std::move(entry.Task));
  }
  out.sessionInfos = std::move(reply.SessionTasks);
  return {reply.Code, std::move(out)};
}

taskCollection FetchTaskList(const FetchReason& reason, const std::string& taskId, int32_t taskType,
                             bool isColdstart) {
  std::string host = util::GetServerHost();
  if (host.empty()) return {};
  if (reason != kFetchReasonKickoff && reason != kFetchReasonStartup) {
    log::GetLogger().WithField("reason", reason).Error("Invalid reason for fetching tasks");
    return {};
  }
  const util::Endpoint& endpoint =
      taskType == kFetchSessionList ? util::endpoints::kSessionList : util::endpoints::kTaskList;
  std::string url = TaskListURL(host, reason, taskId, taskType, isColdstart);
  taskCollection result;
  for (int pass = 1; pass <= kPasses; ++pass) {
    std::optional<std::string> reply;
    for (int attempt = 1; attempt <= endpoint.tries; ++attempt) {
      auto posted = util::HttpPostWithTimeout(url, "", std::string(endpoint.contentType),
                                              endpoint.timeoutSeconds, false, kMaxTaskListBytes);
      if (!posted.err) {
        reply = std::move(posted.text);
        break;
      }
      // Too long is an invalid reply, not a failure to try again.
      if (const auto* transport = posted.err->As<requester::TransportError>();
          transport && transport->GetKind() == requester::TransportError::Kind::kBodyTooLong) {
        log::GetLogger().WithError(*posted.err).Error("Invalid task info json");
        return {};
      }
      if (attempt < endpoint.tries) std::this_thread::sleep_for(kRetryWait);
    }
    if (!reply) return {};
    auto [code, parsed] = parseTaskInfo(*reply);
    result = std::move(parsed);
    if (code != kCodeAskAgain || pass == kPasses) break;
    std::this_thread::sleep_for(kRetryWait);
  }
  return result;
}

}  // namespace morvex::taskengine
