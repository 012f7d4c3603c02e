#include "agent/inventory/gatherers/instancedetailedinformation/instancedetailedinformation.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "base/executil.h"
#include "base/utf8.h"
#include "common/log/log.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/timetool/timetool.h"

extern char** environ;

namespace morvex::inventory::gatherers::instancedetailedinformation {
namespace {

using Collector = std::function<std::optional<std::vector<model::InstanceDetailedInformation>>()>;

base::Result<void> RunProbe(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, std::string& out) {
  executil::Cmd cmd = executil::ProbeCommand(name, args);
  cmd.Env = env;
  cmd.CaptureLimit = kMaxOutputBytes;
  return cmd.CombinedOutput(out);
}

std::optional<std::vector<model::InstanceDetailedInformation>>
collectPlatformDependentInstanceData();

std::mutex slotsMu;
Executor& ExecutorSlot() {
  static Executor slot = RunProbe;
  return slot;
}
Collector& CollectorSlot() {
  static Collector slot = collectPlatformDependentInstanceData;
  return slot;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Cores(const std::string& sockets, const std::string& perSocket) {
  if (sockets.empty() || perSocket.empty()) return "";
  auto a = ParseInt(sockets);
  auto b = ParseInt(perSocket);
  int64_t product = 0;
  if (!a || !b || __builtin_mul_overflow(*a, *b, &product)) return "0";
  return std::to_string(product);
}

std::string HyperThreading(const std::string& threads) {
  if (threads.empty()) return "";
  auto n = ParseInt(threads);
  return n && *n > 1 ? "true" : "false";
}

std::string SpeedMHz(const std::string& mhz) {
  if (mhz.empty()) return "";
  std::string_view s = mhz;
  if (s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) {
    return "0";
  }
  double whole = std::trunc(d);
  // Beyond the 64-bit range the whole number can't be told either.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return "0";
  return std::to_string(static_cast<int64_t>(whole));
}

std::optional<std::vector<model::InstanceDetailedInformation>>
collectPlatformDependentInstanceData() {
  const log::Logger& logger = log::GetLogger();
  logger.Debugf("Executing command: {}", "lscpu");
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("LANG=en_US.UTF-8");  // the last one wins
  Executor run;
  {
    std::lock_guard lock(slotsMu);
    run = ExecutorSlot();
  }
  std::string output;
  if (auto r = run("lscpu", {}, env, output); !r) {
    logger.Errorf("Failed to execute command : {}; error: {}", "lscpu", r.error().Message());
    logger.Debug(log::Shorten(output));
    return std::nullopt;
  }
  logger.Debugf("Parsing output {}", log::Shorten(output));
  model::InstanceDetailedInformation info = parseLscpuOutput(output);
  if (logger.Enabled(log::Level::kDebug)) {
    auto json = jsonutil::Marshal(info);
    logger.Debugf("Parsed output {}", json ? *json : "");
  }
  return std::vector<model::InstanceDetailedInformation>{std::move(info)};
}

}  // namespace

void SetCommandExecutor(Executor executor) {
  std::lock_guard lock(slotsMu);
  ExecutorSlot() = executor ? std::move(executor) : Executor(RunProbe);
}

void SetDataCollector(Collector collector) {
  std::lock_guard lock(slotsMu);
  CollectorSlot() =
      collector ? std::move(collector) : Collector(collectPlatformDependentInstanceData);
}

std::string getFieldValue(std::string_view output, std::string_view key) {
  std::string needle(key);
  needle += ':';
  std::size_t at = output.find(needle);
  if (at == std::string_view::npos) return "";
  std::string_view rest = output.substr(at + needle.size());
  return std::string(utf8::TrimSpace(rest.substr(0, rest.find('\n'))));
}

model::InstanceDetailedInformation parseLscpuOutput(std::string_view output) {
  model::InstanceDetailedInformation info;
  std::string sockets = getFieldValue(output, "Socket(s)");
  info.CPUCores = Cores(sockets, getFieldValue(output, "Core(s) per socket"));
  info.CPUHyperThreadEnabled = HyperThreading(getFieldValue(output, "Thread(s) per core"));
  info.CPUModel = getFieldValue(output, "Model name");
  info.CPUSockets = sockets;
  info.CPUSpeedMHz = SpeedMHz(getFieldValue(output, "CPU MHz"));
  info.CPUs = getFieldValue(output, "CPU(s)");
  return info;
}

std::optional<std::vector<model::InstanceDetailedInformation>> CollectInstanceData() {
  Collector collect;
  {
    std::lock_guard lock(slotsMu);
    collect = CollectorSlot();
  }
  return collect();
}

std::string T::Name() const { return std::string(model::kInstanceDetailedInformation); }

RunResult T::Run(const model::Config&) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run InstanceDetailedInformation gatherer begin");
  std::string captureTime = timetool::UtcNowStr();
  auto data = CollectInstanceData();
  jsonutil::Value content = data ? jsonutil::ToValue(*data) : jsonutil::Value::Null();
  logger.Info("run InstanceDetailedInformation gatherer end");
  return OneItem(
      model::NewItem(model::kInstanceDetailedInformation, std::move(content), captureTime));
}

}  // namespace morvex::inventory::gatherers::instancedetailedinformation
