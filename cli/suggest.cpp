#include "cli/suggest.h"

#include <algorithm>
#include <array>

namespace morvex::cli {

const Options& DefaultOptions() {
  static const Options options{
      .InsCost = 1,
      .DelCost = 1,
      .SubCost = 2,
      .Matches = [](char32_t a, char32_t b) { return a == b; },
  };
  return options;
}

std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
      c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      c = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      c = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      c = b0 & 0x07;
      min = 0x10000;
    }
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        c = (c << 6) | (b & 0x3F);
      }
    }
    if (ok && len > 1 && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

int DistanceForStrings(const std::u32string& source, const std::u32string& target,
                       const Options& options) {
  const size_t n = source.size();
  const size_t m = target.size();
  std::array<std::vector<int>, 2> rows{std::vector<int>(m + 1), std::vector<int>(m + 1)};
  for (size_t j = 0; j <= m; ++j) rows[0][j] = static_cast<int>(j);
  rows[1][0] = 1;
  for (size_t i = 1; i <= n; ++i) {
    auto& cur = rows[i % 2];
    const auto& prev = rows[(i - 1) % 2];
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= m; ++j) {
      int sub = prev[j - 1];
      if (!options.Matches(source[i - 1], target[j - 1])) sub += options.SubCost;
      cur[j] = std::min({cur[j - 1] + options.InsCost, sub, prev[j] + options.DelCost});
    }
  }
  return rows[n % 2][m];
}

Suggester::Suggester(std::string_view suggestFor, int distance)
    : suggestFor_(CodePoints(suggestFor)), distance_(distance) {}

void Suggester::Apply(std::string_view candidate) {
  int d = DistanceForStrings(suggestFor_, CodePoints(candidate), DefaultOptions());
  if (d > distance_) return;
  if (d < distance_) {
    distance_ = d;
    results_.clear();
  }
  results_.emplace_back(candidate);
}

}  // namespace morvex::cli
