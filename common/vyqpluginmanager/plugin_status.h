// Plug-in status reports (package vyqpluginmanager): the record the plug-in manager program
// and the agent's plug-in timers send to "/tarsk/api/v1/plugin/report_status", and the
// commands after which a persistent plug-in's status is refreshed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/util/jsonutil/jsonutil.h"

namespace morvex::vyqpluginmanager {

// Statuses of a persistent or once-run plug-in as reported.
inline constexpr std::string_view kPersistRunning = "PERSIST_RUNNING";
inline constexpr std::string_view kPersistFail = "PERSIST_FAIL";
inline constexpr std::string_view kPersistUnknown = "PERSIST_UNKNOWN";  // never sent
inline constexpr std::string_view kOnceInstalled = "ONCE_INSTALLED";
inline constexpr std::string_view kRemoved = "REMOVED";

// One status record; sysTagType ("add", "remove") is left out when empty.
struct PluginStatus {
  std::string Name;
  std::string Status;
  std::string Version;
  std::string SysTagType;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("name", &PluginStatus::Name),
                           Field("status", &PluginStatus::Status),
                           Field("version", &PluginStatus::Version),
                           jsonutil::OmitEmpty("sysTagType", &PluginStatus::SysTagType));
  }
};

// The report's body: {"plugin": [records]}.
struct PluginStatusResquest {
  std::vector<PluginStatus> Plugin;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("plugin", &PluginStatusResquest::Plugin));
  }
};

// The plug-in commands after which a persistent plug-in's status is checked and reported.
inline constexpr std::array<std::string_view, 6> NEED_REFRESH_STATUS_API = {
    "--install", "--uninstall", "--start", "--stop", "--upgrade", "--restart"};

}  // namespace morvex::vyqpluginmanager
