#include "common/util/stringutil/stringutil.h"

namespace morvex::stringutil {

base::Result<void> ReplaceMarkedFields(
    std::string_view text, std::string_view startMarker, std::string_view endMarker,
    const std::function<std::string(std::string_view)>& transform, std::string& out) {
  out.clear();
  std::string_view rest = text;
  while (true) {
    auto start = startMarker.empty() ? std::string_view::npos : rest.find(startMarker);
    if (start == std::string_view::npos) {
      out.append(rest);
      return {};
    }
    out.append(rest.substr(0, start));
    rest.remove_prefix(start + startMarker.size());
    auto end = rest.find(endMarker);
    if (end == std::string_view::npos) {
      static const base::Error kErr("Found startMarker without endMarker!");
      return base::Fail(kErr);
    }
    out += transform(rest.substr(0, end));
    rest.remove_prefix(end + endMarker.size());
  }
}

base::Result<std::string> ReplaceMarkedFields(
    std::string_view text, std::string_view startMarker, std::string_view endMarker,
    const std::function<std::string(std::string_view)>& transform) {
  std::string out;
  auto r = ReplaceMarkedFields(text, startMarker, endMarker, transform, out);
  if (!r) return base::Fail(r.error());
  return out;
}

std::string CleanupNewLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::string CleanupJSONField(std::string_view field) {
  field = field.substr(0, field.find('\n'));
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace morvex::stringutil
