#include "agent/inventory/gatherers/registry/registry.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/util/jsonutil/jsonutil.h"
#include "common/util/timetool/timetool.h"

namespace morvex::inventory::gatherers::registry {
namespace {

struct filterObj {
  std::string Path;
  bool Recursive = false;
  std::vector<std::string> ValueNames;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("Path", &filterObj::Path),
                           jsonutil::Field("Recursive", &filterObj::Recursive),
                           jsonutil::Field("ValueNames", &filterObj::ValueNames));
  }
};

using Collector = std::function<Collected(const model::Config&)>;

std::mutex slotsMu;
powershell::Executor& ExecutorSlot() {
  static powershell::Executor slot = powershell::SystemExecutor;
  return slot;
}
Collector& CollectorSlot() {
  static Collector slot = collectRegistryData;
  return slot;
}
powershell::Executor CurrentExecutor() {
  std::lock_guard lock(slotsMu);
  return ExecutorSlot();
}

// The marker pair and the reader script, made once.
struct Script {
  MarkerPair markers;
  std::string text;
};

base::Result<Script> RegistryScript() {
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
$script:records = New-Object System.Collections.ArrayList
$script:over = $false
function Read-Values($key, $names) {
  foreach ($name in $names) {
    if ($script:records.Count -gt $script:limit) { $script:over = $true; return }
    $value = $key.GetValue($name, $null, 'DoNotExpandEnvironmentNames')
    if ($value -eq $null) { continue }
    $kind = $key.GetValueKind($name)
    if ($kind -eq 'Binary') {
      if ($value.Length -gt 2048) { $text = 'BinaryValue' }
      else { $text = ($value | ForEach-Object { $_.ToString('X2') }) -join '' }
    } elseif ($value -is [array]) { $text = $value -join ' ' }
    else { $text = [string]$value }
    switch ($kind.ToString()) {
      'Binary' { $type = 'REG_BINARY' } 'DWord' { $type = 'REG_DWORD' }
      'ExpandString' { $type = 'REG_EXPAND_SZ' } 'MultiString' { $type = 'REG_MULTI_SZ' }
      'None' { $type = 'None' } 'QWord' { $type = 'REG_QWORD' } 'String' { $type = 'REG_SZ' }
      'Unknown' { $type = 'Unknown' } default { $type = $kind.ToString() }
    }
    [void]$script:records.Add('{"KeyPath":"' + (Mark $key.Name) + '","Value":"' + (Mark $text) +
      '","ValueName":"' + (Mark $name) + '","ValueType":"' + $type + '"}')
  }
}
function Read-Key($key, $recursive) {
  Read-Values $key $key.GetValueNames()
  if (-not $recursive) { return }
  foreach ($sub in $key.GetSubKeyNames()) {
    if ($script:records.Count -gt $script:limit) { $script:over = $true; return }
    $child = $null
    try { $child = $key.OpenSubKey($sub) } catch { }
    if ($child -eq $null) { [Console]::Error.WriteLine('cannot open ' + $key.Name + '\' + $sub); continue }
    try { Read-Key $child $true } finally { $child.Close() }
  }
}
function Get-RegistryValues {
  param([string]$Path, [int]$ValueLimit, [switch]$Recursive, [string[]]$Values)
  if (-not (Test-Path -LiteralPath $Path)) { '[]'; return }
  $script:limit = $ValueLimit
  $key = Get-Item -LiteralPath $Path
  try { if ($Values) { Read-Values $key $Values } else { Read-Key $key $Recursive } }
  finally { $key.Close() }
  if ($script:over) { 'ValueLimitExceeded' } else { '[' + ($script:records -join ',') + ']' }
}
Get-RegistryValues )ps";
    script = std::move(s);
  }
  return *script;
}

}  // namespace

const base::Error& ValueCountLimitExceeded() {
  static const base::Error err("Exceeded register value count limit");
  return err;
}

void SetCommandExecutor(powershell::Executor executor) {
  std::lock_guard lock(slotsMu);
  ExecutorSlot() =
      executor ? std::move(executor) : powershell::Executor(powershell::SystemExecutor);
}

void SetDataCollector(Collector collector) {
  std::lock_guard lock(slotsMu);
  CollectorSlot() = collector ? std::move(collector) : Collector(collectRegistryData);
}

std::string FilterScript(const std::string& path, bool recursive,
                         const std::vector<std::string>& valueNames, int allowance) {
  auto script = RegistryScript();
  std::string out = script ? script->text : std::string();
  // The path and the names are policy texts: each goes in as a literal, never as code.
  out += "-Path " + powershell::Quote("Registry::" + path) + " -ValueLimit " +
         std::to_string(allowance);
  if (recursive) out += " -Recursive";
  if (!valueNames.empty()) {
    out += " -Values ";
    for (std::size_t i = 0; i < valueNames.size(); ++i) {
      if (i > 0) out += ',';
      out += powershell::Quote(valueNames[i]);
    }
  }
  return out;
}

Collected collectRegistryData(const model::Config& config) {
  const log::Logger& logger = log::GetLogger();
  logger.Debug("collectRegistryData called");
  std::string text = config.Filters;
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<filterObj> filters;
  if (auto r = strictjson::Unmarshal(text, filters); !r) return {{}, r.error()};
  auto script = RegistryScript();
  if (!script) return {{}, script.error()};
  const powershell::Executor run = CurrentExecutor();
  Collected c;
  int allowance = kValueLimit;
  for (const auto& f : filters) {
    logger.Debugf("valueNames {}", fmt::join(f.ValueNames, " "));
    auto out = powershell::RunScript(
        run, FilterScript(f.Path, f.Recursive, f.ValueNames, allowance), "Before cleanup ", {},
        script->markers.startMarker, script->markers.endMarker);
    std::optional<base::Error> err;
    std::vector<model::RegistryData> values;
    if (!out) {
      err = out.error();
    } else if (!out->replaced) {
      err = out->replaced.error();
    } else {
      logger.Debugf("Command output: {}", log::Shorten(out->text));
      if (out->text == "ValueLimitExceeded") {
        logger.Error("Number of values collected exceeded limit");
        err = ValueCountLimitExceeded();
      } else if (auto r = powershell::DecodeRecords(out->text, values); !r) {
        err = r.error();
      }
    }
    if (err) {
      logger.Error(err->Message());
      if (err->Is(ValueCountLimitExceeded())) {
        c.err = err;
        return c;
      }
      continue;
    }
    c.values.insert(c.values.end(), values.begin(), values.end());
    allowance = kValueLimit - static_cast<int>(c.values.size());
  }
  logger.Debugf("Collected {} registry entries", c.values.size());
  return c;
}

std::string T::Name() const { return std::string(model::kWindowsRegistry); }

RunResult T::Run(const model::Config& config) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run windows registry gatherer begin");
  std::string captureTime = timetool::UtcNowStr();
  Collector collect;
  {
    std::lock_guard lock(slotsMu);
    collect = CollectorSlot();
  }
  Collected c = collect(config);
  logger.Infof("run windows registry gatherer end, got {} registry", c.values.size());
  return OneItem(model::NewItem(model::kWindowsRegistry, jsonutil::ToValue(c.values), captureTime),
                 std::move(c.err));
}

}  // namespace morvex::inventory::gatherers::registry
