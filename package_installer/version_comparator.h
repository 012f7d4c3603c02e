#pragma once

#include <string>

namespace morvex::installer {

// The installer's order of version texts (its own rules, apart from the agent family's).
class VersionComparator {
 public:
  // Above 0 when a is newer than b, 0 when they count as equal, below 0 when a is older.
  // Only the sign is meaningful.
  //
  // Both texts are cut into pieces: runs of ASCII digits (numbers), runs of other bytes
  // (text), and each "." alone (a separator). Pieces are compared pairwise: numbers by
  // value (capped at 2147483647), texts byte by byte, and of two different kinds the one
  // that is not text wins, else the number. When one side runs out, the longer is newer
  // unless its next piece is text.
  static int CompareVersions(const std::string& a, const std::string& b);
};

}  // namespace morvex::installer
