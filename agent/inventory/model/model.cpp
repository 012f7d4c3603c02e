#include "agent/inventory/model/model.h"

#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace morvex::inventory::model {

std::string FormatArchitecture(std::string_view arch) {
  std::string lowered = base::AsciiLower(utf8::TrimSpace(arch));
  if (lowered == "amd64") return "x86_64";
  if (lowered == "386") return "i386";
  return lowered;
}

Item NewItem(std::string_view typeName, jsonutil::Value content, std::string captureTime) {
  Item item;
  item.Name = std::string(typeName);
  item.Content = std::move(content);
  item.SchemaVersion = std::string(kSchemaVersion);
  item.CaptureTime = std::move(captureTime);
  return item;
}

}  // namespace morvex::inventory::model
