// Test support: zip archives built in memory, for tests of code that unpacks packages.
// Test code only.
#pragma once

#include <string>
#include <vector>

namespace morvex::testing_zip {

// One entry of an archive; the mode's file-type bits tell a file (0100000) from a
// directory (040000) or a link (0120000, data its target).
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
};

// The bytes of a zip archive holding the entries in order. Throws std::runtime_error when
// the archive cannot be built.
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace morvex::testing_zip
