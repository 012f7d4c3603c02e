#include "common/util/versionutil/versionutil.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace morvex::versionutil {
namespace {

enum class Kind { kText, kDot, kDigits };

// First code points of the Unicode decimal-digit blocks (general category Nd), each
// followed by nine more digits.
constexpr std::array<char32_t, 66> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

bool IsDigit(char32_t c) {
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  if (it == kDigitZeros.begin()) return false;
  return c - *(it - 1) < 10;
}

struct Piece {
  Kind kind;
  std::string_view text;
};

std::vector<Piece> Split(std::string_view s) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  std::size_t start = 0;
  Kind prev = Kind::kText;
  while (i < s.size()) {
    std::size_t at = i;
    // Invalid bytes decode one at a time as U+FFFD (which is text).
    const utf8::Decoded d = utf8::DecodeOne(s, i);
    i += d.size;
    const char32_t c = d.rune;
    Kind kind = c == '.' ? Kind::kDot : IsDigit(c) ? Kind::kDigits : Kind::kText;
    if (at == 0) {
      prev = kind;
      continue;
    }
    if (kind != prev || prev == Kind::kDot) {
      pieces.push_back({prev, s.substr(start, at - start)});
      start = at;
    }
    prev = kind;
  }
  if (!s.empty()) pieces.push_back({prev, s.substr(start)});
  return pieces;
}

// A run of digits as a 32-bit number: capped at the largest value; 0 when it holds a
// digit of another script.
int64_t Number(std::string_view digits) {
  constexpr int64_t kMax = 2147483647;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n > kMax) return kMax;
  }
  return n;
}

int Rank(Kind k) { return k == Kind::kText ? 0 : k == Kind::kDot ? 1 : 2; }

}  // namespace

int CompareVersion(std::string_view a, std::string_view b) {
  std::vector<Piece> pa = Split(base::TrimAsciiSpace(a));
  std::vector<Piece> pb = Split(base::TrimAsciiSpace(b));
  std::size_t n = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Piece& x = pa[i];
    const Piece& y = pb[i];
    if (x.kind != y.kind) return Rank(x.kind) > Rank(y.kind) ? 1 : -1;
    if (x.kind == Kind::kText) {
      int c = x.text.compare(y.text);
      if (c != 0) return c > 0 ? 1 : -1;
    } else if (x.kind == Kind::kDigits) {
      int64_t nx = Number(x.text);
      int64_t ny = Number(y.text);
      if (nx != ny) return nx > ny ? 1 : -1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  bool aLonger = pa.size() > pb.size();
  const Piece& extra = aLonger ? pa[n] : pb[n];
  bool longerIsNewer = extra.kind != Kind::kText;
  return (aLonger == longerIsNewer) ? 1 : -1;
}

bool IsFourPartVersion(std::string_view v) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace morvex::versionutil
