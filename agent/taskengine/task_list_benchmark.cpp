// The task-list parser on replies of the sizes the server sends: one task, and a full
// list of a thousand run tasks with 3 KB scripts (within the 4 MiB a reply may have).
#include <benchmark/benchmark.h>

#include <string>

#include "agent/taskengine/task_list.h"

namespace {

std::string Reply(int runTasks, std::size_t scriptBytes) {
  std::string out = R"({"code": 200, "instanceId": "i-1", "run": [)";
  for (int i = 0; i < runTasks; ++i) {
    if (i > 0) out += ',';
    out += R"({"task": {"taskID": "t-)" + std::to_string(i) +
           R"(", "type": "RunShellScript", "commandId": "c-1", "enableParameter": true,
             "timeOut": "60", "invokeVersion": 1, "workingDirectory": "/root",
             "commandContent": ")" +
           std::string(scriptBytes, 'A') +
           R"("}, "output": {"interval": 3000, "logQuota": 12000}, "repeat": "Once"})";
  }
  out += "]}";
  return out;
}

void BM_ParseTaskInfo(benchmark::State& state) {
  std::string reply = Reply(static_cast<int>(state.range(0)), 3072);
  for (auto _ : state) {
    auto parsed = morvex::taskengine::parseTaskInfo(reply);
    if (parsed.second.runInfos.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("the reply was refused");
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseTaskInfo)->Arg(1)->Arg(1000);

}  // namespace
