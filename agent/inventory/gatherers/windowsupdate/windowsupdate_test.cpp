#include "agent/inventory/gatherers/windowsupdate/windowsupdate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/doubles/doubles.h"

namespace morvex::inventory::gatherers::windowsupdate {
namespace {

std::string Updates(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string("{\"HotFixId\":\"KB") + std::to_string(i) +
           "\",\"InstalledTime\":\"2024-05-01T08:30:00Z\"}";
  }
  return out + "]";
}

class WindowsUpdateTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCommandExecutor(nullptr); }
  static void Answer(std::string output, bool ok) {
    SetCommandExecutor([=](const std::string& name, const std::vector<std::string>& args,
                           std::string& out) -> base::Result<void> {
      EXPECT_EQ(name, "powershell");
      EXPECT_EQ(args, std::vector<std::string>{UpdateScript()});  // nothing appended
      out = output;
      if (!ok) return base::Fail(base::Error("exit status 1"));
      return {};
    });
  }
};

TEST_F(WindowsUpdateTest, Outputs) {
  struct Case {
    std::string name;
    std::string output;
    bool ok;
    std::size_t want;
    bool err;
    bool filled;
  } cases[] = {
      {"two", Updates(2), true, 2, false, true},
      {"empty output", "", true, 0, false, true},
      {"500", Updates(500), true, 500, false, true},
      {"501", Updates(501), true, 0, true, true},
      {"not a list", "{\"HotFixId\":\"KB1\"}", true, 0, true, true},
      {"run fails", "denied", false, 0, true, false},
  };
  T gatherer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.output, c.ok);
    RunResult r = gatherer.Run({});
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.err.has_value(), c.err);
    const model::Item& item = r.items[0];
    EXPECT_EQ(item.Content.items.size(), c.want);
    if (c.filled) {
      EXPECT_EQ(item.Name, "VYQ:WindowsUpdate");
      EXPECT_EQ(item.SchemaVersion, "1.0");
      EXPECT_EQ(item.CaptureTime.back(), 'Z');
    } else {
      EXPECT_EQ(item.Name, "");
      EXPECT_EQ(item.CaptureTime, "");
    }
  }
}

TEST_F(WindowsUpdateTest, NeverStartsPowershellHere) {
  auto tools = doubles::ToolDoubles::Create();
  ASSERT_TRUE(tools);
  (*tools)->SetPowershell();
  RunResult r = T().Run({});
  EXPECT_TRUE(r.err);
  EXPECT_EQ((*tools)->Args("powershell"), "");
}

}  // namespace
}  // namespace morvex::inventory::gatherers::windowsupdate
