#include "agent/inventory/gatherers/windowsupdate/windowsupdate.h"

#include <mutex>
#include <utility>

#include "common/util/jsonutil/jsonutil.h"
#include "common/util/timetool/timetool.h"

namespace morvex::inventory::gatherers::windowsupdate {
namespace {

std::mutex slotsMu;
powershell::Executor& ExecutorSlot() {
  static powershell::Executor slot = powershell::SystemExecutor;
  return slot;
}

}  // namespace

void SetCommandExecutor(powershell::Executor executor) {
  std::lock_guard lock(slotsMu);
  ExecutorSlot() =
      executor ? std::move(executor) : powershell::Executor(powershell::SystemExecutor);
}

const std::string& UpdateScript() {
  static const std::string script = R"ps([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$culture = New-Object System.Globalization.CultureInfo 'en-US'
Get-WmiObject -Class win32_quickfixengineering |
  Select-Object HotFixId, Description,
    @{Name = 'InstalledTime'; Expression = {
      [DateTime]::Parse($_.psbase.Properties['InstalledOn'].Value, $culture).ToUniversalTime().ToString("yyyy-MM-dd'T'HH:mm:ss'Z'") }},
    InstalledBy |
  Sort-Object InstalledTime -Descending |
  ConvertTo-Json)ps";
  return script;
}

std::string T::Name() const { return std::string(model::kWindowsUpdate); }

RunResult T::Run(const model::Config&) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run windows update gatherer begin");
  powershell::Executor run;
  {
    std::lock_guard lock(slotsMu);
    run = ExecutorSlot();
  }
  std::string output;
  if (auto r = run(std::string(powershell::kPowershell), {UpdateScript()}, output); !r) {
    logger.Errorf("Unable to fetch windows update - {} {}", r.error().Message(),
                  log::Shorten(output));
    return OneItem(model::Item{}, r.error());
  }
  std::vector<model::WindowsUpdateData> updates;
  std::optional<base::Error> err;
  if (!output.empty()) {
    if (auto r = strictjson::Unmarshal(output, updates); !r) err = r.error();
  }
  if (updates.size() > kUpdateLimit) {
    base::Error limit = base::Errorf("Windows Update Count Limit Exceeded, got {}", updates.size());
    logger.WithError(limit).Error("gather windows update failed");
    updates.clear();
    err = limit;
  }
  std::string captureTime = timetool::UtcNowStr();
  model::Item item =
      model::NewItem(model::kWindowsUpdate, jsonutil::ToValue(updates), std::move(captureTime));
  if (logger.Enabled(log::Level::kDebug)) {
    auto json = jsonutil::Marshal(item);
    logger.Debugf("windows update count {}, item {}", updates.size(), json ? *json : "");
  }
  logger.Infof("run windows update gatherer end, got {} windows updates", updates.size());
  return OneItem(std::move(item), std::move(err));
}

}  // namespace morvex::inventory::gatherers::windowsupdate
