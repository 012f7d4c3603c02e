#include "update/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace morvex::update {
namespace {

using ::testing::StartsWith;

// What was parsed, one word a field that is set.
std::string Describe(const Options& o) {
  std::string d;
  auto add = [&d](bool set, const std::string& word) {
    if (set) d += (d.empty() ? "" : " ") + word;
  };
  add(o.GetHelp, "help");
  add(o.GetVersion, "version");
  add(o.GetGitHash, "githash");
  add(o.CheckUpdate, "check");
  add(o.ForceUpdate, "force");
  add(!o.ForceUpdateURL.empty(), "url=" + o.ForceUpdateURL);
  add(!o.ForceUpdateMD5.empty(), "md5=" + o.ForceUpdateMD5);
  add(!o.LocalInstall.empty(), "local=" + o.LocalInstall);
  return d;
}

TEST(ParseOptions, FormsOfEveryOption) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"p"}, ""},
      {{"p", "-h"}, "help"},
      {{"p", "--help"}, "help"},
      {{"p", "-v", "--githash"}, "version githash"},
      {{"p", "-cf"}, "check force"},
      {{"p", "--check_update", "--force_update"}, "check force"},
      {{"p", "-f", "--url=http://h/a_b", "--md5", "abc"}, "force url=http://h/a_b md5=abc"},
      {{"p", "-u", "x", "-mM"}, "url=x md5=M"},
      {{"p", "-fuU"}, "force url=U"},
      {{"p", "--url=a=b"}, "url=a=b"},
      // A value option takes the next word whatever it looks like.
      {{"p", "--url", "--help"}, "url=--help"},
      {{"p", "--local_install", "/a b/update_install"}, "local=/a b/update_install"},
      {{"p", "--local_install=", "-h"}, "help"},
      // The options end at "--" or at the first other word.
      {{"p", "-c", "--", "-h"}, "check"},
      {{"p", "-c", "word", "-h"}, "check"},
      {{"p", "-"}, ""},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    auto got = parseOptions(args);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Describe(*got), want);
  }
}

TEST(ParseOptions, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"p", "--nope"}, "unknown option: --nope"},
      {{"p", "-x"}, "unknown option: -x"},
      {{"p", "-hx"}, "unknown option: -x"},
      {{"p", "--githas"}, "unknown option: --githas"},
      {{"p", "--url"}, "missing value for option --url"},
      {{"p", "-c", "-m"}, "missing value for option -m"},
      {{"p", "--help=yes"}, "option --help does not take a value"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    auto got = parseOptions(args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
}

// The golden text names the program PROGRAM.
TEST(UsageText, Layout) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/usage.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  std::string want = golden.str();
  ASSERT_THAT(want, StartsWith("Usage: PROGRAM "));
  want.replace(want.find("PROGRAM"), 7, "/opt/x/morvex_pellon_update");
  EXPECT_EQ(UsageText("/opt/x/morvex_pellon_update"), want);
}

}  // namespace
}  // namespace morvex::update
