#include "cli/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace morvex::cli {
namespace {

TEST(OutputTest, AlignColumns) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      // Padded to the longest first cell plus one...
      {"  --cross-version\tA\n  --item\tB\n", "  --cross-version A\n  --item          B\n"},
      // ... and to at least 8 characters.
      {"  a\tx\n  bb\ty\n", "  a     x\n  bb    y\n"},
      // Widths count code points.
      {"  配置\tx\n  abcdefgh\ty\n", "  配置       x\n  abcdefgh y\n"},
      // A second cell continued on a line of its own, blanks and a tab first, lines up.
      {"  --sign\tSign it.\n                    \tUse PSS.\n  --json\tJSON\n",
       "  --sign             Sign it.\n                     Use PSS.\n"
       "  --json             JSON\n"},
      // A line without a tab is kept and ends the run.
      {"  a\tx\nplain\n  longer-name\ty\n", "  a     x\nplain\n  longer-name y\n"},
      {"  a\tx", "  a     x"},
      {"  a\tx\ty\n", "  a     x\ty\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AlignColumns(c.in), c.out) << c.in;
}

TEST(OutputTest, ColouredWritersWrapTheWholeText) {
  std::ostringstream out;
  Noticef(out, "  {}\n", "x");
  Error(out, "a", 1, "b");
  Print(out, "p", 2);
  Printf(out, "{}-{}", 3, "q");
  EXPECT_EQ(out.str(), "\x1b[1;33m  x\n\x1b[0m\x1b[1;31ma1b\x1b[0mp23-q");
}

}  // namespace
}  // namespace morvex::cli
