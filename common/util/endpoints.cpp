#include "common/util/endpoints.h"

#include "common/util/instance_facts.h"

namespace morvex::util {

std::string ServerURL(const Endpoint& endpoint) {
  std::string url = "https://" + GetServerHost();
  url += endpoint.path;
  return url;
}

namespace {

std::string Escape(std::string_view text, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return Escape(text, true); }

std::string PathSegmentEscape(std::string_view text) { return Escape(text, false); }

}  // namespace morvex::util
