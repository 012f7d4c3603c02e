#include "common/vyqpluginmanager/plugin_info.h"

#include <charconv>

#include "common/util/strictjson/strictjson.h"

namespace morvex::vyqpluginmanager {
namespace {

using jsonutil::Value;

// The type text of a stored "pluginType"; emptyText is what the empty string reads as.
std::string_view NormalisedType(const Value& v, std::string_view emptyText) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return kPluginTypeOnce;
    case Value::Kind::kString:
      if (v.text.empty()) return emptyText;
      if (v.text == kPluginTypeOnce || v.text == kPluginTypePersist ||
          v.text == kPluginTypeCommander) {
        return v.text;
      }
      return kPluginTypeUnknown;
    case Value::Kind::kNumber: {
      // Any spelling of 0, 1 or 2 (1.0, 1e0) counts as that number.
      double d = 0;
      const char* end = v.text.data() + v.text.size();
      auto [stop, ec] = std::from_chars(v.text.data(), end, d);
      if (ec != std::errc() || stop != end) return kPluginTypeUnknown;
      if (d == 0) return kPluginTypeOnce;
      if (d == 1) return kPluginTypePersist;
      if (d == 2) return kPluginTypeCommander;
      return kPluginTypeUnknown;
    }
    default:
      return kPluginTypeUnknown;
  }
}

}  // namespace

const std::string& PluginInfo::PluginType() const {
  if (pluginTypeStr.empty()) pluginTypeStr = NormalisedType(PluginType_, kPluginTypeOnce);
  return pluginTypeStr;
}

void PluginInfo::SetPluginType(std::string_view type) {
  pluginTypeStr = type;
  int stored = type == kPluginTypePersist ? 1 : type == kPluginTypeCommander ? 2 : 0;
  PluginType_ = Value::Number(std::to_string(stored));
}

const std::string& pluginConfig::PluginType() const {
  if (pluginTypeStr.empty()) pluginTypeStr = NormalisedType(PluginType_, kPluginTypeUnknown);
  return pluginTypeStr;
}

base::Result<std::string> EncodePluginInfo(const PluginInfo& info) {
  return jsonutil::Write(jsonutil::ToValue(info));
}

base::Result<PluginInfo> DecodePluginInfo(std::string_view json) {
  PluginInfo info;
  auto r = strictjson::Unmarshal(json, info);
  if (!r) return base::Fail(r.error());
  return info;
}

}  // namespace morvex::vyqpluginmanager
