// Package instancedetailedinformation: the "VYQ:InstanceDetailedInformation" gatherer.
// Describes the processors from lscpu's output. Never fails: without lscpu the content is
// null. Depends on base, executil and the inventory records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/model/content.h"
#include "base/error.h"

namespace morvex::inventory::gatherers::instancedetailedinformation {

// The most bytes of lscpu's output that are kept.
inline constexpr std::size_t kMaxOutputBytes = 1u << 20;

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  RunResult Run(const model::Config& config) override;
};

// Runs a command with its arguments in env, output and error stream together into out.
using Executor =
    std::function<base::Result<void>(const std::string& name, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, std::string& out)>;
// The command executor (a probe: 30 s, its process group killed) and the data collector;
// an empty one puts the real one back.
void SetCommandExecutor(Executor executor);
void SetDataCollector(
    std::function<std::optional<std::vector<model::InstanceDetailedInformation>>()> collector);

// The value after the first "key:" anywhere in the output, up to the line's end, trimmed.
std::string getFieldValue(std::string_view output, std::string_view key);
model::InstanceDetailedInformation parseLscpuOutput(std::string_view output);

// One record from lscpu, none when it fails.
std::optional<std::vector<model::InstanceDetailedInformation>> CollectInstanceData();

}  // namespace morvex::inventory::gatherers::instancedetailedinformation
