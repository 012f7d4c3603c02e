#include "agent/inventory/gatherers/service/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/doubles/doubles.h"

namespace morvex::inventory::gatherers::service {
namespace {

std::string Services(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string("{\"Name\":\"s") + std::to_string(i) +
           "\",\"Status\":\"Running\"}";
  }
  return out + "]";
}

powershell::Executor Answer(std::string output, bool ok, std::string* script = nullptr) {
  return [=](const std::string&, const std::vector<std::string>& args,
             std::string& out) -> base::Result<void> {
    if (script != nullptr) *script = args[0];
    out = output;
    if (!ok) return base::Fail(base::Error("exit status 1"));
    return {};
  };
}

// The pair in the script's marker function.
std::pair<std::string, std::string> Markers(const std::string& script) {
  std::size_t s = script.find("'<start");
  std::size_t e = script.find("'<end");
  return {script.substr(s + 1, 15), script.substr(e + 1, 13)};
}

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCommandExecutor(nullptr); }
};

TEST_F(ServiceTest, Outputs) {
  std::string script;
  SetCommandExecutor(Answer("[]", true, &script));
  collectServiceData();
  auto [start, end] = Markers(script);
  ASSERT_EQ(start.size(), 15u);
  struct Case {
    std::string name;
    std::string output;
    bool ok;
    std::size_t want;
    std::string err;
  } cases[] = {
      {"500", Services(500), true, 500, ""},
      {"501", Services(501), true, 0, "Service Count Limit Exceeded, got 501"},
      {"marked", "[{\"Name\":\"" + start + "a\"b\\c" + end + "\",\n\"Status\":\"Stopped\"}]", true,
       1, ""},
      {"start marker alone", "[{\"Name\":\"" + start + "abc\"}]", true, 0,
       "Unable to parse command output - "},
      {"run fails", "denied", false, 0, "Command failed with error: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCommandExecutor(Answer(c.output, c.ok));
    Collected got = collectServiceData();
    EXPECT_EQ(got.services.size(), c.want);
    std::string err = got.err ? got.err->Message() : "";
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(err.empty(), c.err.empty()) << err;
  }
  SetCommandExecutor(Answer("[{\"Name\":\"" + start + "a\"b\\c" + end + "\"}]", true));
  EXPECT_EQ(collectServiceData().services[0].Name, "a\"b\\c");
}

TEST_F(ServiceTest, NeverStartsPowershellHere) {
  auto tools = doubles::ToolDoubles::Create();
  ASSERT_TRUE(tools);
  (*tools)->SetPowershell();
  T gatherer;
  EXPECT_EQ(gatherer.Name(), "VYQ:Service");
  RunResult r = gatherer.Run({});
  EXPECT_TRUE(r.err);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].SchemaVersion, "1.0");
  EXPECT_EQ((*tools)->Args("powershell"), "");
}

}  // namespace
}  // namespace morvex::inventory::gatherers::service
