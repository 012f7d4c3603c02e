#include "base/utf8.h"

namespace morvex::utf8 {
namespace {

// The length of the well-formed sequence led by b0 (0 when b0 leads none), and the range
// its second byte must fall in; later bytes are always 0x80..0xBF.
struct Lead {
  std::size_t size;
  unsigned char lo;
  unsigned char hi;
};

constexpr Lead LeadOf(unsigned char b0) {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 < 0xC2) return {0, 0, 0};
  if (b0 < 0xE0) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 < 0xF0) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 < 0xF4) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The number of bytes at s[i] that begin a well-formed sequence (at least 1 when s[i]
// leads one), and whether they make a whole character.
struct Prefix {
  std::size_t size;
  bool complete;
};

Prefix ScanPrefix(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const Lead lead = LeadOf(b0);
  if (lead.size == 0) return {0, false};
  std::size_t n = 1;
  for (; n < lead.size && i + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    const unsigned char lo = n == 1 ? lead.lo : 0x80;
    const unsigned char hi = n == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) break;
  }
  return {n, n == lead.size};
}

}  // namespace

Decoded DecodeOne(std::string_view s, std::size_t i) {
  const Prefix p = ScanPrefix(s, i);
  if (!p.complete) return {kReplacement, 1, true};
  const auto b0 = static_cast<unsigned char>(s[i]);
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t rune = b0 & kLeadMask[p.size];
  for (std::size_t k = 1; k < p.size; ++k) {
    rune = (rune << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {rune, p.size, false};
}

bool IsValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Prefix p = ScanPrefix(s, i);
    if (!p.complete) return false;
    i += p.size;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeOne(s, i).size) ++n;
  return n;
}

std::string DecodeLossy(std::string_view s) {
  static constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  std::string out;
  std::size_t done = 0;  // s[done, i) is well-formed and not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const Prefix p = ScanPrefix(s, i);
    if (p.complete) {
      i += p.size;
      continue;
    }
    if (out.empty()) out.reserve(s.size() + 2);
    out.append(s.substr(done, i - done));
    out.append(kReplacementBytes);
    i += p.size == 0 ? 1 : p.size;
    done = i;
  }
  if (done == 0) return std::string(s);
  out.append(s.substr(done));
  return out;
}

bool IsSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t first = 0;
  while (first < s.size()) {
    const Decoded d = DecodeOne(s, first);
    if (d.invalid || !IsSpace(d.rune)) break;
    first += d.size;
  }
  std::size_t last = first;  // end of the last character that is not white space
  for (std::size_t i = first; i < s.size();) {
    const Decoded d = DecodeOne(s, i);
    i += d.size;
    if (d.invalid || !IsSpace(d.rune)) last = i;
  }
  return s.substr(first, last - first);
}

}  // namespace morvex::utf8
