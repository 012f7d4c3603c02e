#include "package_installer/version_comparator.h"

#include <cstdint>
#include <vector>

namespace morvex::installer {
namespace {

enum CharClass { kNumber = 0, kSeparator = 1, kText = 2 };

CharClass ClassifyChar(char c) {
  if (c >= '0' && c <= '9') return kNumber;
  if (c == '.') return kSeparator;
  return kText;
}

// Runs of digits and runs of text bytes, and each "." on its own.
std::vector<std::string> SplitVersionString(const std::string& text) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size();) {
    CharClass cls = ClassifyChar(text[i]);
    std::size_t end = i + 1;
    if (cls != kSeparator) {
      while (end < text.size() && ClassifyChar(text[end]) == cls) ++end;
    }
    pieces.push_back(text.substr(i, end - i));
    i = end;
  }
  return pieces;
}

// The digits' value, leading zeros ignored, capped at the largest signed 32-bit number.
std::int32_t NumberValue(const std::string& digits) {
  constexpr std::int64_t kMax = INT32_MAX;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMax) return INT32_MAX;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

int VersionComparator::CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = SplitVersionString(a);
  std::vector<std::string> pb = SplitVersionString(b);
  std::size_t n = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    CharClass ca = ClassifyChar(pa[i][0]);
    CharClass cb = ClassifyChar(pb[i][0]);
    if (ca != cb) {
      if (ca == kText || cb == kText) return ca == kText ? -1 : 1;
      return ca == kNumber ? 1 : -1;
    }
    if (ca == kText) {
      int order = pa[i].compare(pb[i]);
      if (order != 0) return order;
    } else if (ca == kNumber) {
      std::int32_t va = NumberValue(pa[i]);
      std::int32_t vb = NumberValue(pb[i]);
      if (va != vb) return va > vb ? 1 : -1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  const std::vector<std::string>& longer = pa.size() > pb.size() ? pa : pb;
  int longerIsNewer = ClassifyChar(longer[n][0]) == kText ? -1 : 1;
  return pa.size() > pb.size() ? longerIsNewer : -longerIsNewer;
}

}  // namespace morvex::installer
