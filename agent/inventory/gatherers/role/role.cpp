#include "agent/inventory/gatherers/role/role.h"

#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <mutex>
#include <sstream>
#include <utility>

#include "agent/inventory/appconfig/appconfig.h"
#include "base/fd.h"
#include "base/path.h"
#include "common/util/instance_facts.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/timetool/timetool.h"

namespace morvex::inventory::gatherers::role {
namespace {

namespace pt = boost::property_tree;

using Collector = std::function<Collected()>;
using PathMaker = std::function<base::Result<std::string>()>;
using FileReader = std::function<base::Result<std::string>(const std::string&)>;

base::Result<std::string> ReadResultFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxResultFileBytes);
}

struct Slots {
  powershell::Executor executor = powershell::SystemExecutor;
  Collector collector = collectRoleData;
  PathMaker pathMaker = getResultFilePath;
  FileReader reader = ReadResultFile;
};
std::mutex slotsMu;
Slots& TheSlots() {
  static Slots slots;
  return slots;
}
Slots CurrentSlots() {
  std::lock_guard lock(slotsMu);
  return TheSlots();
}

const powershell::RunLog kRunLog{log::Level::kDebug};

struct Scripts {
  MarkerPair markers;
  std::string features;
  std::string registry;
};

base::Result<Scripts> TheScripts() {
  static std::mutex mu;
  static std::optional<Scripts> scripts;
  std::lock_guard lock(mu);
  if (!scripts) {
    auto m = NewMarkerPair();
    if (!m) return base::Fail(m.error());
    Scripts s;
    s.markers = *m;
    s.features = R"ps([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
function Mark($v) { return ')ps" +
                 m->startMarker + R"ps(' + $v + ')ps" + m->endMarker + R"ps(' }
Import-Module ServerManager
$records = foreach ($f in Get-WindowsFeature) {
  '{"Name":"' + (Mark $f.Name) + '","DisplayName":"' + (Mark $f.DisplayName) +
  '","Description":"' + (Mark $f.Description) + '","Installed":"' + $f.Installed +
  '","InstalledState":"' + $f.InstallState + '","FeatureType":"' + $f.FeatureType +
  '","Path":"' + (Mark $f.Path) + '","SubFeatures":"' + (Mark ($f.SubFeatures -join ',')) +
  '","ServerComponentDescriptor":"' + (Mark $f.ServerComponentDescriptor) +
  '","DependsOn":"' + (Mark ($f.DependsOn -join ',')) + '","Parent":"' + (Mark $f.Parent) + '"}'
}
'[' + ($records -join ',') + ']')ps";
    s.registry = R"ps([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$path = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\OC Manager\Subcomponents'
if (-not (Test-Path -LiteralPath $path)) { '[]'; exit }
$key = Get-Item -LiteralPath $path
$records = foreach ($name in $key.GetValueNames()) {
  if ($key.GetValue($name) -gt 0) { $installed = 'True' } else { $installed = 'False' }
  '{"Name":"' + $name + '","Installed":"' + $installed + '"}'
}
'[' + ($records -join ',') + ']')ps";
    scripts = std::move(s);
  }
  return *scripts;
}

// Runs one script and decodes its records into roles.
base::Result<void> collectDataFromPowershell(const powershell::Executor& run,
                                             const std::string& script,
                                             std::vector<model::RoleData>& roles) {
  auto scripts = TheScripts();
  if (!scripts) return base::Fail(scripts.error());
  auto out = powershell::RunScript(run, script, "Command output before clean up: ", kRunLog,
                                   scripts->markers.startMarker, scripts->markers.endMarker);
  if (!out) return base::Fail(out.error());
  if (!out->replaced) {
    log::GetLogger().Error(out->replaced.error().Message());
    return base::Fail(out->replaced.error());
  }
  log::GetLogger().Debugf("Command output: {}", log::Shorten(out->text));
  return powershell::DecodeRecords(out->text, roles);
}

// The first letter of every word in upper case.
std::string Title(std::string s) {
  bool start = true;
  for (char& c : s) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool word =
        letter || (c >= '0' && c <= '9') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = !word;
  }
  return s;
}

// The nesting of elements in the text, counted on its tags; comments, declarations and
// processing instructions are passed over.
bool NestsTooDeeply(const std::string& xml) {
  int depth = 0;
  for (std::size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) {
    if (i + 1 >= xml.size()) break;
    char next = xml[i + 1];
    if (next == '/') {
      --depth;
    } else if (next != '!' && next != '?') {
      std::size_t end = xml.find('>', i);
      if (end == std::string::npos) break;
      if (xml[end - 1] != '/' && ++depth > kMaxXmlDepth) return true;
    }
  }
  return false;
}

// The element's record, then those of its children named child, depth first.
void Flatten(const pt::ptree& element, std::string_view type, std::string_view child,
             std::string_view childType, std::vector<model::RoleData>& out) {
  model::RoleData r;
  r.Name = element.get("<xmlattr>.Id", "");
  r.DisplayName = element.get("<xmlattr>.DisplayName", "");
  r.Installed = Title(element.get("<xmlattr>.Installed", ""));
  r.FeatureType = std::string(type);
  out.push_back(std::move(r));
  for (const auto& [name, sub] : element) {
    if (name == child) Flatten(sub, childType, child, childType, out);
  }
}

base::Result<std::vector<model::RoleData>> collectDataUsingServerManager(const Slots& slots) {
  const log::Logger& logger = log::GetLogger();
  auto file = slots.pathMaker();
  if (!file) return base::Fail(file.error());
  auto output = powershell::executePowershellCommands(
      slots.executor, "Servermanagercmd.exe -q " + powershell::Quote(*file), "", kRunLog);
  if (!output) {
    logger.Errorf("Error executing command - {}", output.error().Message());
    return base::Fail(output.error());
  }
  logger.Debugf("Command output: {}", log::Shorten(*output));
  auto xml = slots.reader(*file);
  if (!xml) {
    logger.Errorf("Error reading role info file - {}", xml.error().Message());
    return base::Fail(xml.error());
  }
  auto roles = readAllData(*xml);
  if (!roles) {
    logger.Errorf("Error unmarshalling xml: {}", roles.error().Message());
    return base::Fail(roles.error());
  }
  ::unlink(file->c_str());
  return roles;
}

}  // namespace

void SetCommandExecutor(powershell::Executor executor) {
  std::lock_guard lock(slotsMu);
  TheSlots().executor = executor ? std::move(executor) : Slots().executor;
}
void SetDataCollector(Collector collector) {
  std::lock_guard lock(slotsMu);
  TheSlots().collector = collector ? std::move(collector) : Slots().collector;
}
void SetResultFilePathMaker(PathMaker maker) {
  std::lock_guard lock(slotsMu);
  TheSlots().pathMaker = maker ? std::move(maker) : Slots().pathMaker;
}
void SetFileReader(FileReader reader) {
  std::lock_guard lock(slotsMu);
  TheSlots().reader = reader ? std::move(reader) : Slots().reader;
}

base::Result<std::string> getResultFilePath() {
  std::string id = util::GetInstanceId();
  // The id names a directory: it may not lead anywhere else.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("instance id \"{}\" can't name a directory", log::Shorten(id)));
  }
  return path::Join(path::Join(appconfig::DefaultDataStorePath(), id), "Inventory", "role") +
         "/roleInfo.xml";
}

base::Result<std::vector<model::RoleData>> readAllData(const std::string& xml) {
  if (NestsTooDeeply(xml)) {
    return base::Fail(base::Errorf("elements nest deeper than {}", kMaxXmlDepth));
  }
  pt::ptree tree;
  try {
    std::istringstream in(xml);
    pt::read_xml(in, tree);
  } catch (const pt::xml_parser_error& e) {
    return base::Fail(base::Error(e.what()));
  }
  if (tree.empty()) return base::Fail(base::Error("no root element"));
  const pt::ptree& root = tree.front().second;
  std::vector<model::RoleData> roles;
  for (const auto& [name, element] : root) {
    if (name == "Role") Flatten(element, "Role", "RoleService", "Role Service", roles);
  }
  for (const auto& [name, element] : root) {
    if (name == "Feature") Flatten(element, "Feature", "Feature", "Feature", roles);
  }
  return roles;
}

Collected collectRoleData() {
  const log::Logger& logger = log::GetLogger();
  logger.Debug("collectRoleData called");
  Collected c;
  auto scripts = TheScripts();
  if (!scripts) {
    c.err = scripts.error();
    return c;
  }
  const Slots slots = CurrentSlots();
  std::vector<model::RoleData> roles;
  auto r = collectDataFromPowershell(slots.executor, scripts->features, roles);
  if (!r) {
    logger.Debug("Trying collecting role data using server manager");
    auto viaManager = collectDataUsingServerManager(slots);
    if (viaManager) {
      roles = std::move(*viaManager);
      r = {};
    } else {
      logger.Debug("Trying collecting role data using registry");
      r = collectDataFromPowershell(slots.executor, scripts->registry, roles);
    }
  }
  if (!r) {
    logger.Error("Failed to collect role data using possible mechanisms");
    c.err = r.error();
    return c;
  }
  if (roles.size() > kRoleLimit) {
    base::Error err = base::Errorf("Role Count Limit Exceeded, got {}", roles.size());
    logger.WithError(err).Error("collect role data failed");
    c.err = err;
    return c;
  }
  c.roles = std::move(roles);
  return c;
}

std::string T::Name() const { return std::string(model::kWindowsRole); }

RunResult T::Run(const model::Config&) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run role gatherer begin");
  std::string captureTime = timetool::UtcNowStr();
  Collected c = CurrentSlots().collector();
  if (c.err) logger.WithError(*c.err).Error("Role gather err");
  logger.Infof("run role gatherer end, got {} roles", c.roles.size());
  return OneItem(model::NewItem(model::kWindowsRole, jsonutil::ToValue(c.roles), captureTime),
                 std::move(c.err));
}

}  // namespace morvex::inventory::gatherers::role
