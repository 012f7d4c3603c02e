#include "package_installer/version_comparator.h"

#include <gtest/gtest.h>
#include <sys/personality.h>

#include <vector>

#include "package_installer/os_version.h"

namespace morvex::installer {
namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(VersionComparator, Orders) {
  struct Case {
    const char* a;
    const char* b;
    int sign;  // of CompareVersions(a, b)
  };
  for (const Case& c :
       std::vector<Case>{{"1.10", "1.9", 1},  // numbers compare as numbers
                         {"1.2.3", "1.2.10", -1},
                         {"01.2", "1.2", 0},   // leading zeros do not count
                         {"1.0.0", "1.0", 1},  // the longer side goes on with a separator
                         {"1.0.", "1.0", 1},
                         {"1.0beta", "1.0", -1},  // the longer side goes on with text
                         {"1.0-1", "1.0", -1},    // a hyphen is text
                         {"1.a", "1.1", -1},      // text against a number
                         {"1..0", "1.0", -1},     // a separator against a number
                         {"1.0a", "1.0b", -1},    // text pieces compare as bytes
                         {"10", "9.9", 1},
                         {"1.0", "", 1},
                         {"rel1.0", "", -1},
                         {"", "", 0},
                         {"1.2", "1.2.0", -1},
                         {"1.2.0", "1.2", 1},
                         {"rel2.0", "0", -1},  // text first is older than anything numbered
                         {"rel2.0", ".", -1},
                         {"1.0A", "1.0a", -1},  // a capital letter is smaller than its small letter
                         {"1.0ab", "1.0a", 1},  // on a common prefix the shorter text is smaller
                         {"1.0\xe9", "1.0z", 1},           // bytes compare unsigned
                         {"1. 0", "1.0", -1},              // no trimming: a blank is text
                         {"2147483647", "2147483648", 0},  // both capped
                         {"2147483646", "99999999999", -1},
                         {"0002147483647", "2147483647", 0},
                         {"1.0.0.580", "1.0.0.58", 1},
                         {"1.0.2.580", "1.0.2.580", 0}}) {
    EXPECT_EQ(Sign(VersionComparator::CompareVersions(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(Sign(VersionComparator::CompareVersions(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
  }
}

// uname names the kernel's machine: this suite runs on a 64-bit x86 kernel, where a 32-bit
// build counts as 64-bit too. A 32-bit personality (what "setarch i686" sets) makes it i686.
TEST(OsVersion, NamesTheKernelsMachine) {
  EXPECT_TRUE(OsVersion::Is64BitOS());
  std::string version = OsVersion::GetVersion();
  EXPECT_TRUE(version.starts_with("Linux_")) << version;
  EXPECT_TRUE(version.ends_with("_x86_64")) << version;
  EXPECT_EXIT(
      {
        if (::personality(PER_LINUX32) == -1) std::_Exit(2);
        std::_Exit(!OsVersion::Is64BitOS() && OsVersion::GetVersion().ends_with("_i686") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvex::installer
