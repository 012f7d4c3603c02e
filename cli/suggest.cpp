#include "cli/suggest.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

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
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::DecodeOne(text, i);
    out.push_back(d.rune);
    i += d.size;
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
