// The installed-plug-in record (package vyqpluginmanager): PluginInfo with its commander
// descriptor and its type normalisation, and the package manifest "config.json"
// (pluginConfig). Both programs of the family store and read these the same way.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::vyqpluginmanager {

// The descriptor of a commander plug-in ("qorv-commander.json").
struct CommanderInfo {
  std::string PidFile;
  std::string EndpointType;
  std::string EndpointFile;
  std::string ApiVersion;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("pidFile", &CommanderInfo::PidFile),
                           Field("endpointType", &CommanderInfo::EndpointType),
                           Field("endpointFile", &CommanderInfo::EndpointFile),
                           Field("apiVersion", &CommanderInfo::ApiVersion));
  }
};

// The type texts.
inline constexpr std::string_view kPluginTypeOnce = "Once";
inline constexpr std::string_view kPluginTypePersist = "Persist";
inline constexpr std::string_view kPluginTypeCommander = "Commander";
inline constexpr std::string_view kPluginTypeUnknown = "Unknown";

// One installed plug-in, and one item of the server's plug-in list. Stored as one JSON
// object with every field, in this order.
struct PluginInfo {
  std::string PluginID;
  std::string Name;
  std::string Arch;
  std::string OSType;
  std::string Version;
  std::string Publisher;
  std::string Url;
  std::string Md5;
  std::string RunPath;
  std::string Timeout;
  std::string IsPreInstalled;
  // A string or a number, as the writer of the record left it (null when absent).
  jsonutil::Value PluginType_;
  int HeartbeatInterval = 0;
  bool IsRemoved = false;
  bool AddSysTag = false;
  vyqpluginmanager::CommanderInfo CommanderInfo;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(
        Field("pluginId", &PluginInfo::PluginID), Field("name", &PluginInfo::Name),
        Field("arch", &PluginInfo::Arch), Field("osType", &PluginInfo::OSType),
        Field("version", &PluginInfo::Version), Field("publisher", &PluginInfo::Publisher),
        Field("url", &PluginInfo::Url), Field("md5", &PluginInfo::Md5),
        Field("runPath", &PluginInfo::RunPath), Field("timeout", &PluginInfo::Timeout),
        Field("isPreInstalled", &PluginInfo::IsPreInstalled),
        Field("pluginType", &PluginInfo::PluginType_),
        Field("heartbeatInterval", &PluginInfo::HeartbeatInterval),
        Field("isRemoved", &PluginInfo::IsRemoved), Field("addSysTag", &PluginInfo::AddSysTag),
        Field("commanderInfo", &PluginInfo::CommanderInfo));
  }

  // "Once", "Persist", "Commander" or "Unknown" from the stored value (absent, null and
  // "" read as "Once"), cached in this copy.
  const std::string& PluginType() const;
  // Caches the text unchanged and stores 1 for "Persist", 2 for "Commander", else 0.
  void SetPluginType(std::string_view type);

 private:
  mutable std::string pluginTypeStr;
};

// The package's own description, "config.json", read with the tolerant reader.
struct pluginConfig {
  std::string Name;
  std::string Arch;
  std::string OsType;
  std::string RunPath;
  std::string Timeout;
  std::string Publisher;
  std::string Version;
  jsonutil::Value PluginType_;
  int HeartbeatInterval = 0;
  bool AddSysTag = false;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(
        Field("name", &pluginConfig::Name), Field("arch", &pluginConfig::Arch),
        Field("osType", &pluginConfig::OsType), Field("runPath", &pluginConfig::RunPath),
        Field("timeout", &pluginConfig::Timeout), Field("publisher", &pluginConfig::Publisher),
        Field("version", &pluginConfig::Version), Field("pluginType", &pluginConfig::PluginType_),
        Field("heartbeatInterval", &pluginConfig::HeartbeatInterval),
        Field("addSysTag", &pluginConfig::AddSysTag));
  }

  // As PluginInfo's, except that "" reads as "Unknown".
  const std::string& PluginType() const;

 private:
  mutable std::string pluginTypeStr;
};

// The record as stored: compact JSON, every field, without a final line feed.
base::Result<std::string> EncodePluginInfo(const PluginInfo& info);
// A stored record read with the standard (strict) rules: a value of the wrong JSON type
// for its field is an error.
base::Result<PluginInfo> DecodePluginInfo(std::string_view json);

}  // namespace morvex::vyqpluginmanager
