#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::cli {

// Costs of the edit distance, and the test that two code points are equal.
struct Options {
  int InsCost = 1;
  int DelCost = 1;
  int SubCost = 2;
  std::function<bool(char32_t, char32_t)> Matches;
};

// InsCost 1, DelCost 1, SubCost 2, plain equality: a substitution costs as much as one
// deletion and one insertion.
const Options& DefaultOptions();

// The code points of a UTF-8 text; each byte that starts no valid sequence counts as
// U+FFFD.
std::u32string CodePoints(std::string_view text);

// The edit distance between two code-point strings.
int DistanceForStrings(const std::u32string& source, const std::u32string& target,
                       const Options& options);

// Keeps the candidates nearest to a typed text: every candidate at the smallest distance
// found, provided that distance does not exceed the starting threshold; ties keep the
// order in which the candidates were offered.
class Suggester {
 public:
  Suggester(std::string_view suggestFor, int distance);
  void Apply(std::string_view candidate);
  const std::vector<std::string>& Results() const { return results_; }

 private:
  std::u32string suggestFor_;
  int distance_;
  std::vector<std::string> results_;
};

}  // namespace morvex::cli
