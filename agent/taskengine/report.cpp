#include "agent/taskengine/report.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "agent/taskengine/periodic.h"
#include "agent/taskengine/task.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "common/log/log.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/langutil/langutil.h"
#include "common/util/strictjson/strictjson.h"
#include "common/util/timetool/timetool.h"

namespace morvex::taskengine {
namespace {

std::atomic<int64_t> _reportRetryWaitMs{2000};

// One report: the endpoint's tries, 2 s apart, until one succeeds; the last try's reply.
httputil::TextReply post(const util::Endpoint& endpoint, const std::string& query,
                         const std::string& body) {
  std::string url = util::ServerURL(endpoint) + query;
  httputil::TextReply reply;
  for (int attempt = 0; attempt < endpoint.tries; ++attempt) {
    if (attempt > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(_reportRetryWaitMs.load()));
    reply = util::HttpPostWithTimeout(url, body, std::string(endpoint.contentType),
                                      endpoint.timeoutSeconds, false);
    if (!reply.err) break;
  }
  return reply;
}

}  // namespace

void SetReportRetryWaitForTest(std::chrono::milliseconds wait) {
  _reportRetryWaitMs = wait.count();
}

TaskReportResp parseTaskReportResp(std::string_view reply) {
  TaskReportResp resp;
  auto fail = [](const base::Error& err) {
    log::GetLogger().WithError(err).Error("Marshal TaskReportResp failed");
  };
  auto value = strictjson::Parse(reply);
  if (!value) {
    fail(value.error());
    return resp;
  }
  if (value->kind != jsonutil::Value::Kind::kObject) {
    if (auto r = strictjson::Decode(*value, resp); !r) fail(r.error());
    return resp;
  }
  // Field by field, so that a value of the wrong type spoils only itself.
  static constexpr std::string_view names[] = {"errorCode", "status"};
  std::string* fields[] = {&resp.ErrorCode, &resp.Status};
  std::optional<base::Error> first;
  for (const auto& [key, member] : value->members) {
    int index = jsonutil::FindField(names, 2, key);
    if (index < 0) continue;
    if (member.kind == jsonutil::Value::Kind::kNull) continue;
    std::string text;
    if (auto r = strictjson::Decode(member, text, key); !r) {
      if (!first) first = r.error();
      continue;
    }
    *fields[index] = std::move(text);
  }
  if (first) fail(*first);
  return resp;
}

httputil::TextReply reportInvalidTask(const std::string& taskId, int32_t invokeVersion,
                                      const std::string& param, const std::string& value,
                                      const std::string& extra) {
  std::string query =
      fmt::format("?taskId={}&invokeVersion={}&param={}&value={}", util::QueryEscape(taskId),
                  invokeVersion, util::QueryEscape(param), util::QueryEscape(value));
  return post(util::endpoints::kTaskInvalid, query + extra, "");
}

httputil::TextReply sendStoppedOutput(const std::string& taskId, int32_t invokeVersion,
                                      int64_t start, int64_t end, int32_t exitCode, int32_t dropped,
                                      const std::string& output, const std::string& result) {
  std::string query =
      fmt::format("?taskId={}&invokeVersion={}&start={}&end={}&exitcode={}&dropped={}&result={}",
                  util::QueryEscape(taskId), invokeVersion, start, end, exitCode, dropped, result);
  return post(util::endpoints::kTaskStopped, query, output);
}

bool onTaskReportError(const std::string& taskId, const models::RunTaskRepeatType& repeat,
                       const std::string& errorCode, const std::string& status) {
  const bool periodic =
      repeat == models::RunTaskCron || repeat == models::RunTaskRate || repeat == models::RunTaskAt;
  if (errorCode == "TaskNotFound") {
    if (periodic) deletePeriodicTask(taskId);
    return true;
  }
  if (errorCode == "TaskStatusInvalid") {
    if (status == "Terminated" && periodic) deletePeriodicTask(taskId);
    return true;
  }
  return false;
}

// The reports of one invocation.

std::string Task::queryHead() const {
  return fmt::format("?taskId={}&invokeVersion={}", util::QueryEscape(taskInfo_.TaskId),
                     taskInfo_.InvokeVersion);
}

std::string Task::wallClockQueryParams() const {
  if (taskInfo_.Repeat == models::RunTaskRate) {
    return fmt::format("&currentTime={}", timetool::GetAccurateTime());
  }
  if (taskInfo_.Repeat != models::RunTaskCron) return "";
  if (scheduleLocation_) {
    auto now = std::chrono::system_clock::now();
    auto offset = scheduleLocation_->OffsetAt(std::chrono::floor<std::chrono::seconds>(now));
    return fmt::format("&currentTime={}&offset={}&timeZone={}",
                       timetool::Time::FromWall(now).UnixMilli(), offset.count(),
                       util::QueryEscape(scheduleLocation_->Name()));
  }
  timetool::TimeWithZone now = timetool::NowWithTimezoneName();
  return fmt::format("&currentTime={}&offset={}&timeZone={}", now.now.UnixMilli(), now.offset,
                     util::QueryEscape(now.name));
}

bool Task::handleReportReply(const std::string& reply, TaskReportResp* out) {
  TaskReportResp resp = parseTaskReportResp(reply);
  if (out) *out = resp;
  if (resp.ErrorCode.empty()) return false;
  log::GetLogger()
      .WithFields({{"taskId", taskInfo_.TaskId}, {"invocationVersion", taskInfo_.InvokeVersion}})
      .Errorf("Receive errorCode[{}] and status[{}] in response", resp.ErrorCode, resp.Status);
  if (!onReportError_) return false;
  return onReportError_(taskInfo_.TaskId, taskInfo_.Repeat, resp.ErrorCode, resp.Status);
}

base::Result<void> Task::sendTaskVerified() {
  auto reply =
      post(util::endpoints::kTaskVerified, queryHead() + processer_->ExtraTarskParams(), "");
  TaskReportResp resp;
  if (handleReportReply(reply.text, &resp)) {
    return base::Fail(taskerrors::NewServerResponseError(
        base::Errorf("Server response error[{}] and status[{}] when send task verified",
                     resp.ErrorCode, resp.Status)));
  }
  return {};
}

base::Result<void> Task::sendTaskStart() {
  if (!taskInfo_.Output.SendStart) return {};
  std::string query = queryHead() + fmt::format("&start={}", monotonicStartTimestamp_.load()) +
                      wallClockQueryParams() + processer_->ExtraTarskParams();
  auto reply = post(util::endpoints::kTaskRunning, query, "");
  TaskReportResp resp;
  if (handleReportReply(reply.text, &resp)) {
    return base::Fail(taskerrors::NewServerResponseError(
        base::Errorf("Server response error[{}] when send task start", resp.ErrorCode)));
  }
  return {};
}

bool Task::sendRunningOutput(const std::string& piece,
                             std::chrono::steady_clock::time_point lastReportTime) {
  if (piece.empty() && taskInfo_.Output.SkipEmpty &&
      std::chrono::steady_clock::now() - lastReportTime < std::chrono::seconds(60)) {
    return false;
  }
  std::string query = queryHead() + fmt::format("&start={}", monotonicStartTimestamp_.load()) +
                      wallClockQueryParams() + processer_->ExtraTarskParams();
  auto reply = post(util::endpoints::kTaskRunning, query, piece);
  if (!reply.err && handleReportReply(reply.text, nullptr)) Cancel(true, true);
  return true;
}

void Task::sendOutput(const std::string& status, const std::string& output) {
  const util::Endpoint* endpoint = nullptr;
  if (status == "finished") endpoint = &util::endpoints::kTaskFinish;
  if (status == "timeout") endpoint = &util::endpoints::kTaskTimeout;
  if (status == "failed") endpoint = &util::endpoints::kTaskError;
  if (endpoint == nullptr) return;
  std::string query =
      queryHead() +
      fmt::format("&start={}&end={}&exitCode={}&dropped={}", monotonicStartTimestamp_.load(),
                  monotonicEndTimestamp_.load(), exit_code_.load(), droped_.load()) +
      wallClockQueryParams() + processer_->ExtraTarskParams();
  auto reply = post(*endpoint, query, output);
  (void)handleReportReply(reply.text, nullptr);
  if (onFinish_) onFinish_();
}

void Task::SendError(const std::string& output, const std::string& errorCode,
                     const std::string& description) {
  std::string query =
      queryHead() +
      fmt::format("&start={}&end={}&exitCode={}&dropped={}&errCode={}&errDesc={}",
                  monotonicStartTimestamp_.load(), monotonicEndTimestamp_.load(), exit_code_.load(),
                  droped_.load(), util::QueryEscape(errorCode),
                  util::QueryEscape(langutil::SafeTruncateStringInBytes(description, 255))) +
      wallClockQueryParams() + processer_->ExtraTarskParams();
  auto reply = post(util::endpoints::kTaskError, query, output);
  (void)handleReportReply(reply.text, nullptr);
}

void Task::SendInvalidTask(const std::string& param, const std::string& value) {
  auto reply = reportInvalidTask(taskInfo_.TaskId, taskInfo_.InvokeVersion, param, value,
                                 processer_->ExtraTarskParams());
  (void)handleReportReply(reply.text, nullptr);
}

}  // namespace morvex::taskengine
