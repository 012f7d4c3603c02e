#include "base/base64.h"

#include <fmt/format.h>

namespace morvex::base {
namespace {

int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t quantumStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (have == 0 && padding == 0) quantumStart = i;
    if (c == '=') {
      // Padding only in the last two places of a quantum with at least two sextets.
      if (have < 2) return Fail(Illegal(i));
      ++padding;
      if (have + padding == 4) {
        if (have == 2) out.push_back(static_cast<char>(quantum >> 4));
        if (have == 3) {
          out.push_back(static_cast<char>(quantum >> 10));
          out.push_back(static_cast<char>(quantum >> 2));
        }
        // Nothing but line ends may follow.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return Fail(Illegal(j));
        }
        return out;
      }
      continue;
    }
    if (padding > 0) return Fail(Illegal(i));
    int v = Value(c);
    if (v < 0) return Fail(Illegal(i));
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      have = 0;
    }
  }
  if (padding != 0) return Fail(Illegal(text.size()));
  if (have != 0) return Fail(Illegal(quantumStart));
  return out;
}

}  // namespace morvex::base
