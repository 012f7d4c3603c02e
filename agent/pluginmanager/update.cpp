// The update check and the local list report, the third and fourth plug-in check jobs.
#include <algorithm>
#include <limits>
#include <mutex>

#include "agent/pluginmanager/checktimer.h"
#include "agent/pluginmanager/checktimer_internal.h"
#include "agent/pluginmanager/pluginmanager.h"
#include "base/text.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/langutil/langutil.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::pluginmanager {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOsType = "linux";
constexpr base::Duration kUpdateRetryPause = 3s;
constexpr int64_t kUpgradeMarginSeconds = 5;
// The part of an upgrade's output that is kept and reported.
constexpr std::size_t kMaxUpgradeOutput = 1024;

std::mutex updateHandlerLock;
UpdateHandler updateHandler;

const log::Logger& Log() { return log::GetLogger(); }

// The installed plug-ins' four lists as the list report writes them.
struct LocalList {
  std::vector<std::string> Arch;
  std::vector<std::string> Name;
  std::vector<std::string> Os;
  std::vector<std::string> Version;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("arch", &LocalList::Arch), Field("name", &LocalList::Name),
                           Field("os", &LocalList::Os), Field("version", &LocalList::Version));
  }
};

// Upgrades one plug-in through the plug-in manager program and reports the outcome.
void Upgrade(const PluginUpdateInfo& entry) {
  const log::Logger& logger = Log();
  if (!internal::UsableAsArgument(entry.Name) || !internal::UsableAsArgument(entry.Version)) {
    logger.Errorf("pluginUpdateCheck: plugin[{}] version[{}] cannot be passed on, not updated",
                  entry.Name, entry.Version);
    return;
  }
  const int64_t limit =
      std::clamp<int64_t>(entry.Timeout, std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max() - kUpgradeMarginSeconds);
  internal::BoundedBuffer output(kMaxUpgradeOutput);
  process::RunResult run =
      syncRunKillGroup("", std::string(kPluginManagerProgram),
                       {"--exec", "-P", entry.Name, "-n", entry.Version, "-p", "--upgrade"}, output,
                       output, static_cast<int>(limit + kUpgradeMarginSeconds));
  const std::string text = langutil::SafeTruncateStringInBytes(output.Text(), kMaxUpgradeOutput);
  const std::string errMsg = run.err ? run.err->Message() : "";
  metrics::GetPluginUpdateEvent({"name", entry.Name, "version", entry.Version, "exitCode",
                                 std::to_string(run.exitCode), "status", std::to_string(run.status),
                                 "errMsg", errMsg, "output", text})
      .ReportEvent();
  logger.Errorf(
      "pluginUpdateCheck: update plugin[{}] version[{}], exitCode[{}] status[{}] err[{}], output "
      "is: {}",
      entry.Name, entry.Version, run.exitCode, run.status, run.err ? errMsg : "<nil>", text);
}

}  // namespace

void SetUpdateHandler(UpdateHandler handler) {
  std::lock_guard lock(updateHandlerLock);
  updateHandler = std::move(handler);
}

UpdateHandler getUpdateHandler() {
  std::lock_guard lock(updateHandlerLock);
  return updateHandler;
}

base::Result<PluginUpdateCheckResponse> parsePluginUpdateCheck(std::string_view text) {
  PluginUpdateCheckResponse resp;
  if (auto parsed = strictjson::Unmarshal(text, resp); !parsed) {
    Log().WithError(parsed.error()).Errorf("parse pluginUpdateCheck fail: {}", log::Shorten(text));
    return base::Fail(parsed.error());
  }
  return resp;
}

void pluginUpdateCheck() {
  const log::Logger& logger = Log();
  logger.Info("pluginUpdateCheck start");
  auto plugins = LoadAllPluginFromLocal("");
  if (!plugins) {
    logger.Error("pluginUpdateCheck fail: loadPlugins fail: ", plugins.error().Message());
    return;
  }
  if (plugins->empty()) {
    logger.Info("pluginUpdateCheck cancel: there is no plugins");
    return;
  }
  PluginUpdateCheckRequest request{kOsType, vyqpluginmanager::GetArch().arch, {}};
  for (const PluginInfo& p : *plugins) {
    if (p.IsRemoved) continue;
    if (p.PluginType() == vyqpluginmanager::kPluginTypePersist ||
        p.PluginType() == vyqpluginmanager::kPluginTypeCommander) {
      request.Plugin.push_back({p.Name, p.Version});
    }
  }
  if (request.Plugin.empty()) {
    logger.Info("pluginUpdateCheck cancel: there is no persist plugin");
    return;
  }
  auto body = jsonutil::Marshal(request);
  if (!body) {
    logger.Error("pluginUpdateCheck fail: pluginUpdateCheckRequest marshal fail: ",
                 body.error().Message());
    return;
  }

  const auto& ep = util::endpoints::kPluginUpdateCheck;
  httputil::TextReply reply;
  for (int attempt = 1;; ++attempt) {
    reply = util::HttpPostWithTimeout(util::ServerURL(ep), *body, std::string(ep.contentType),
                                      ep.timeoutSeconds, false);
    if (!reply.err) break;
    if (attempt == ep.tries) {
      logger.WithError(*reply.err).Error("pluginUpdateCheck fail: request updateCheck fail");
      return;
    }
    logger.Infof("request updateCheck fail, need retry: {}", log::Shorten(*body));
    if (!internal::Pause(kUpdateRetryPause)) return;
  }
  auto resp = parsePluginUpdateCheck(reply.text);
  if (!resp) {
    logger.Errorf("pluginUpdateCheck fail: parse pluginUpdateInfo from resp fail: {}",
                  log::Shorten(reply.text));
    return;
  }

  const UpdateHandler handler = getUpdateHandler();
  for (const PluginUpdateInfo& entry : resp->Plugin) {
    if (handler && handler(entry.Name, entry.Version)) continue;
    Upgrade(entry);
  }
  logger.Infof("pluginUpdateCheck done, updated [{}] plugins", resp->Plugin.size());

  if (resp->NextInterval > 0) pluginUpdateCheckInterval.store(resp->NextInterval);
  const int64_t next = pluginUpdateCheckInterval.load();
  if (auto r = internal::RefreshTimer(internal::CurrentTimers().update, next); !r) {
    logger.Errorf(
        "pluginUpdateCheck: refresh pluginUpdateTimer nextInterval [{}] second failed: {}", next,
        r.error().Message());
  } else {
    logger.Errorf("pluginUpdateCheck: refresh pluginUpdateTimer nextInterval [{}] second", next);
  }
}

void pluginLocalListReport() {
  const log::Logger& logger = Log();
  logger.Info("pluginLocalListReport: start");
  auto plugins = LoadAllPluginFromLocal("");
  if (!plugins) {
    logger.Error("pluginLocalListReport: loadPlugins err: ", plugins.error().Message());
    return;
  }
  LocalList list;
  for (const PluginInfo& p : *plugins) {
    if (p.IsRemoved) continue;
    list.Name.push_back(p.Name);
    list.Version.push_back(p.Version);
    list.Os.push_back(base::AsciiLower(p.OSType));
    list.Arch.push_back(base::AsciiLower(p.Arch));
  }
  if (list.Name.empty()) {
    logger.Info("pluginLocalListReport: no plugin need to report");
    return;
  }
  auto text = jsonutil::Write(jsonutil::ToValue(list));
  if (!text) {
    logger.Error("pluginLocalListReport: Marshal err: ", text.error().Message());
    return;
  }
  metrics::GetPluginLocalListEvent(
      {"pluginList", *text, "localArch", vyqpluginmanager::GetArch().arch, "localOsType", kOsType})
      .ReportEvent();
}

}  // namespace morvex::pluginmanager
