#include "agent/inventory/gatherers/service/service.h"

#include <mutex>
#include <utility>

#include "common/util/jsonutil/jsonutil.h"
#include "common/util/timetool/timetool.h"

namespace morvex::inventory::gatherers::service {
namespace {

using Collector = std::function<Collected()>;

std::mutex slotsMu;
powershell::Executor& ExecutorSlot() {
  static powershell::Executor slot = powershell::SystemExecutor;
  return slot;
}
Collector& CollectorSlot() {
  static Collector slot = collectServiceData;
  return slot;
}

struct Script {
  MarkerPair markers;
  std::string text;
};

base::Result<Script> ServiceScript() {
  static std::mutex mu;
  static std::optional<Script> script;
  std::lock_guard lock(mu);
  if (!script) {
    auto m = NewMarkerPair();
    if (!m) return base::Fail(m.error());
    Script s;
    s.markers = *m;
    s.text = R"ps([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
function Mark($v) { return ')ps" +
             m->startMarker + R"ps(' + $v + ')ps" + m->endMarker + R"ps(' }
$records = foreach ($s in Get-Service) {
  '{"Name":"' + (Mark $s.Name) + '","DisplayName":"' + (Mark $s.DisplayName) +
  '","Status":"' + $s.Status +
  '","DependentServices":"' + (Mark (($s.DependentServices | ForEach-Object { $_.Name }) -join ',')) +
  '","ServicesDependedOn":"' + (Mark (($s.ServicesDependedOn | ForEach-Object { $_.Name }) -join ',')) +
  '","ServiceType":"' + $s.ServiceType + '","StartType":"' + $s.StartType + '"}'
}
'[' + ($records -join ',') + ']')ps";
    script = std::move(s);
  }
  return *script;
}

base::Result<void> collectDataFromPowerShell(const std::string& script, const MarkerPair& markers,
                                             std::vector<model::ServiceData>& services) {
  const log::Logger& logger = log::GetLogger();
  powershell::Executor run;
  {
    std::lock_guard lock(slotsMu);
    run = ExecutorSlot();
  }
  auto out = powershell::RunScript(
      run, script, "Command output before clean up: ",
      {log::Level::kDebug, "Failed to execute command: {} {} with error - {}"}, markers.startMarker,
      markers.endMarker);
  if (!out) return base::Fail(out.error());
  // A broken marked field does not stop the decoding: the JSON reader decides.
  if (!out->replaced) logger.Error(out->replaced.error().Message());
  logger.Debugf("Command output: {}", log::Shorten(out->text));
  if (auto r = powershell::DecodeRecords(out->text, services); !r) return r;
  if (services.size() > kServiceLimit) {
    return base::Fail(base::Errorf("Service Count Limit Exceeded, got {}", services.size()));
  }
  return {};
}

}  // namespace

void SetCommandExecutor(powershell::Executor executor) {
  std::lock_guard lock(slotsMu);
  ExecutorSlot() =
      executor ? std::move(executor) : powershell::Executor(powershell::SystemExecutor);
}

void SetDataCollector(Collector collector) {
  std::lock_guard lock(slotsMu);
  CollectorSlot() = collector ? std::move(collector) : Collector(collectServiceData);
}

Collected collectServiceData() {
  const log::Logger& logger = log::GetLogger();
  logger.Debug("collectServiceData called");
  Collected c;
  auto script = ServiceScript();
  base::Result<void> r = script
                             ? collectDataFromPowerShell(script->text, script->markers, c.services)
                             : base::Result<void>(base::Fail(script.error()));
  if (!r) {
    logger.WithError(r.error()).Error("collect service failed");
    c.services.clear();
    c.err = r.error();
  }
  return c;
}

std::string T::Name() const { return std::string(model::kService); }

RunResult T::Run(const model::Config&) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run service gatherer begin");
  std::string captureTime = timetool::UtcNowStr();
  Collector collect;
  {
    std::lock_guard lock(slotsMu);
    collect = CollectorSlot();
  }
  Collected c = collect();
  logger.Infof("run service gatherer end, got {} services", c.services.size());
  return OneItem(model::NewItem(model::kService, jsonutil::ToValue(c.services), captureTime),
                 std::move(c.err));
}

}  // namespace morvex::inventory::gatherers::service
