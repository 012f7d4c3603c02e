// Task fetch and dispatch (package taskengine): Fetch is the one door through which work
// reaches the engine. It runs once start-up has enabled fetching, passes the fetching lock
// that the self-update holds while it replaces the agent, merges the first untargeted fetch
// with the start-up fetch, asks once more when a kick found nothing, and hands every record
// of the list to its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/taskengine/models/models.h"
#include "agent/taskengine/task_list.h"

namespace morvex::taskengine {

// 0 until start-up enables fetching; nothing stores 0 again.
extern std::atomic<int32_t> neverDirectWrite_Atomic_FetchingTaskEnabled;
// Held by the self-update while it replaces the agent; a fetch waits for it at most 2 s.
extern std::timed_mutex FetchingTaskLock;
// The number of fetches in progress.
extern std::atomic<int32_t> FetchingTaskCounter;

void EnableFetchingTask();
// Whether a fetch has already been the start-up fetch.
bool IsStartupFetched();

// The number of run, stop, session and file tasks fetched (test tasks do not count); 0 while
// fetching is not enabled; -7 when the fetching lock was not free within 2 s. Returns once
// every file task is written and reported and every run, stop and test task dispatched.
int32_t Fetch(bool fromKick, const std::string& taskId, int32_t taskType);

// One list fetched and dispatched; the same count as Fetch.
int32_t fetchTasks(const FetchReason& reason, const std::string& taskId, int32_t taskType,
                   bool isColdstart);

void dispatchRunTask(const models::RunTaskInfo& info);
void dispatchStopTask(const models::RunTaskInfo& info);
void dispatchTestTask(const models::RunTaskInfo& info);

// Tests only: the wait before a kick's second fetch (3 s), and a fresh start-up state.
void SetKickRefetchDelayForTest(std::chrono::milliseconds delay);
void ResetFetchStateForTest();

}  // namespace morvex::taskengine
