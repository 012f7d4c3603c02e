// Fuzz target for the task-list parser: any bytes as the server's reply. Besides the
// sanitizers' checks it asserts what the dispatch relies on in every parsed record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/taskengine/task_list.h"
#include "common/log/log.h"

namespace {

class Discard final : public morvex::log::Writer {
 public:
  morvex::base::Result<void> Write(std::string_view) override { return {}; }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvex::log::GetLogger().SetOutput(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvex;
  auto [code, c] =
      taskengine::parseTaskInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto* list : {&c.runInfos, &c.stopInfos, &c.testInfos}) {
    for (const auto& info : *list) {
      Check(!info.Repeat.empty());
      if (info.EnableParameter) {
        auto has = [&](const char* key, const std::string& want) {
          auto it = info.BuiltinParameters.find(key);
          return it != info.BuiltinParameters.end() && it->second == want;
        };
        Check(has("InstanceId", info.InstanceId) && has("CommandId", info.CommandId) &&
              has("InvokeId", info.TaskId));
      }
    }
  }
  return 0;
}
