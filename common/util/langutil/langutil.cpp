#include "common/util/langutil/langutil.h"

#include "base/utf8.h"

namespace morvex::langutil {

std::string SafeTruncateStringInBytes(std::string_view text, std::size_t maxBytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::DecodeOne(text, i);
    std::string_view bytes = d.invalid ? kReplacement : text.substr(i, d.size);
    if (out.size() + bytes.size() > maxBytes) break;
    out += bytes;
    i += d.size;
  }
  return out;
}

}  // namespace morvex::langutil
