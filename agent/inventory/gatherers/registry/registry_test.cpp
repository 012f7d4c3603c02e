#include "agent/inventory/gatherers/registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/doubles/doubles.h"

namespace morvex::inventory::gatherers::registry {
namespace {

std::string Values(int n, const std::string& key) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string("{\"KeyPath\":\"") + key + "\",\"Value\":\"" +
           std::to_string(i) + "\",\"ValueName\":\"v" + std::to_string(i) +
           "\",\"ValueType\":\"REG_DWORD\"}";
  }
  return out + "]";
}

// An executor that answers each script in turn and keeps the scripts it was given.
struct Scripted {
  std::vector<std::pair<std::string, bool>> answers;  // output, success
  std::vector<std::string> scripts;
  std::size_t next = 0;
  powershell::Executor Executor() {
    return [this](const std::string& name, const std::vector<std::string>& args,
                  std::string& out) -> base::Result<void> {
      EXPECT_EQ(name, "powershell");
      EXPECT_EQ(args.size(), 1u);
      scripts.push_back(args.empty() ? "" : args[0]);
      auto [output, ok] = next < answers.size() ? answers[next] : std::make_pair("", false);
      ++next;
      out = output;
      if (!ok) return base::Fail(base::Error("exit status 1"));
      return {};
    };
  }
};

model::Config Filters(const std::string& text) {
  model::Config c;
  c.Filters = text;
  return c;
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCommandExecutor(nullptr); }
};

TEST_F(RegistryTest, AllowanceAcrossFilters) {
  Scripted s;
  s.answers = {{Values(200, "HKLM\\\\A"), true}, {"[]", true}, {Values(3, "B"), true}};
  SetCommandExecutor(s.Executor());
  Collected c = collectRegistryData(
      Filters("[{\"Path\":\"HKLM\\\\A\",\"Recursive\":true},"
              "{\"Path\":\"HKLM\\\\Missing\"},"
              "{\"Path\":\"HKLM\\\\B\",\"ValueNames\":[\"x\",\"it's\"],\"Recursive\":true}]"));
  EXPECT_FALSE(c.err);
  ASSERT_EQ(c.values.size(), 203u);
  EXPECT_EQ(c.values[0].KeyPath, "HKLM\\A");
  ASSERT_EQ(s.scripts.size(), 3u);
  EXPECT_NE(s.scripts[0].find("-Path 'Registry::HKLM//A' -ValueLimit 250 -Recursive "),
            std::string::npos);
  EXPECT_NE(s.scripts[1].find("-Path 'Registry::HKLM//Missing' -ValueLimit 50 "),
            std::string::npos);  // 250 minus 200
  EXPECT_NE(s.scripts[2].find("-ValueLimit 50 -Recursive -Values 'x','it''s' "), std::string::npos);
}

TEST_F(RegistryTest, FailuresAndLimit) {
  Scripted s;
  s.answers = {{"boom", false},
               {"not json", true},
               {Values(2, "C"), true},
               {"ValueLimitExceeded", true},
               {Values(1, "E"), true}};
  SetCommandExecutor(s.Executor());
  Collected c = collectRegistryData(
      Filters("[{\"Path\":\"A\"},{\"Path\":\"B\"},{\"Path\":\"C\"},{\"Path\":\"D\"},"
              "{\"Path\":\"E\"}]"));
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(c.err->Is(ValueCountLimitExceeded()));
  EXPECT_EQ(c.values.size(), 2u);  // C's values; A and B skipped, E never asked
  EXPECT_EQ(s.scripts.size(), 4u);

  EXPECT_TRUE(collectRegistryData(Filters("{\"Path\":\"a\\\"b\"}")).err);
  EXPECT_TRUE(collectRegistryData(Filters("")).err);
}

TEST_F(RegistryTest, MarkedValues) {
  auto markers = [] {
    Scripted probe;
    probe.answers = {{"[]", true}};
    SetCommandExecutor(probe.Executor());
    collectRegistryData(Filters("[{\"Path\":\"A\"}]"));
    // The reader's marker function holds the pair: Mark($v) { return '<start..>' + ...
    const std::string& sc = probe.scripts[0];
    std::size_t s = sc.find("'<start");
    std::size_t e = sc.find("'<end");
    return std::make_pair(sc.substr(s + 1, 15), sc.substr(e + 1, 13));
  }();
  Scripted s;
  s.answers = {{"[{\"KeyPath\":\"" + markers.first + "K\"ey" + markers.second + "\",\"Value\":\"" +
                    markers.first + "a\\b\tc\r\nline2" + markers.second + "\",\"ValueName\":\"" +
                    markers.first + "n" + markers.second + "\",\"ValueType\":\"REG_SZ\"}]",
                true}};
  SetCommandExecutor(s.Executor());
  Collected c = collectRegistryData(Filters("[{\"Path\":\"A\"}]"));
  EXPECT_FALSE(c.err);
  ASSERT_EQ(c.values.size(), 1u);
  EXPECT_EQ(c.values[0].KeyPath, "K\"ey");
  EXPECT_EQ(c.values[0].Value, "a\\b\tcline2");  // line ends removed before the fields
}

TEST_F(RegistryTest, NeverStartsPowershellHere) {
  auto tools = doubles::ToolDoubles::Create();
  ASSERT_TRUE(tools);
  (*tools)->SetPowershell();
  T gatherer;
  EXPECT_EQ(gatherer.Name(), "VYQ:WindowsRegistry");
  RunResult r = gatherer.Run(Filters("[{\"Path\":\"HKLM\\\\SOFTWARE\"},{\"Path\":\"X\"}]"));
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].SchemaVersion, "1.0");
  EXPECT_TRUE(r.items[0].Content.items.empty());
  EXPECT_EQ((*tools)->Args("powershell"), "");
}

}  // namespace
}  // namespace morvex::inventory::gatherers::registry
