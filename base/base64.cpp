#include "base/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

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

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace morvex::base
