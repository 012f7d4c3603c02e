// The task list (package taskengine): the request that fetches it from the management
// server and the reply's strict decoding into five lists of task records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/taskengine/models/models.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::taskengine {

// One run, stop or test entry of the reply.
struct taskInfo {
  models::RunTaskInfo Task;
  models::OutputInfo Output;
  models::RunTaskRepeatType Repeat;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("task", &taskInfo::Task),
                           jsonutil::Field("output", &taskInfo::Output),
                           jsonutil::Field("repeat", &taskInfo::Repeat));
  }
};

// One file entry of the reply.
struct sendFileInfo {
  models::SendFileTaskInfo Task;
  models::OutputInfo Output;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("task", &sendFileInfo::Task),
                           jsonutil::Field("output", &sendFileInfo::Output));
  }
};

// The reply.
struct tasks {
  int32_t Code = 0;  // 408: ask again a little later
  std::vector<taskInfo> RunTasks;
  std::vector<taskInfo> StopTasks;
  std::vector<taskInfo> TestTasks;
  std::vector<sendFileInfo> SendFileTasks;
  std::vector<models::SessionTaskInfo> SessionTasks;
  std::string InstanceId;
  int32_t ConcurrencyTaskQuota = 0;
  static auto JsonFields() {
    return std::make_tuple(
        jsonutil::Field("code", &tasks::Code), jsonutil::Field("run", &tasks::RunTasks),
        jsonutil::Field("stop", &tasks::StopTasks), jsonutil::Field("test", &tasks::TestTasks),
        jsonutil::Field("file", &tasks::SendFileTasks),
        jsonutil::Field("session", &tasks::SessionTasks),
        jsonutil::Field("instanceId", &tasks::InstanceId),
        jsonutil::Field("concurrencyTaskQuota", &tasks::ConcurrencyTaskQuota));
  }
};

// The parsed reply, each list in the reply's order.
struct taskCollection {
  std::vector<models::RunTaskInfo> runInfos;
  std::vector<models::RunTaskInfo> stopInfos;
  std::vector<models::RunTaskInfo> testInfos;
  std::vector<models::SendFileTaskInfo> sendFiles;
  std::vector<models::SessionTaskInfo> sessionInfos;
  bool operator==(const taskCollection&) const = default;
};

// "kickoff" or "startup".
using FetchReason = std::string;
inline constexpr std::string_view kFetchReasonKickoff = "kickoff";
inline constexpr std::string_view kFetchReasonStartup = "startup";

// taskType 0: the task list; 1: the session list (with "?channelId=" and taskId when given).
inline constexpr int32_t kFetchTaskList = 0;
inline constexpr int32_t kFetchSessionList = 1;

// The longest task-list reply taken in, and the most entries of each list (and members of
// each table) in it: far above any real list (at most 500 tasks run at once), and small
// enough that the largest reply accepted costs a few MiB.
inline constexpr std::size_t kMaxTaskListBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxTaskListItems = 2000;

// Fetches and parses the task list. Never fails: no server host, an unknown reason, four
// failed POSTs or an invalid reply give an empty collection. A reply with code 408 is asked
// for again 2 s later, at most four times in all; the fourth reply's lists are used.
taskCollection FetchTaskList(const FetchReason& reason, const std::string& taskId, int32_t taskType,
                             bool isColdstart);

// The reply's code and lists. An invalid reply (a longer one or a list of more entries than
// the bounds above included) is logged ("Invalid task info json", with its size and the
// error) and gives code 0 and an empty collection.
std::pair<int32_t, taskCollection> parseTaskInfo(std::string_view text);

}  // namespace morvex::taskengine
