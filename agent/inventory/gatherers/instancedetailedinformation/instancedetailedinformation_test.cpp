#include "agent/inventory/gatherers/instancedetailedinformation/instancedetailedinformation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/doubles/doubles.h"

namespace morvex::inventory::gatherers::instancedetailedinformation {
namespace {

const char kLscpu[] =
    "Architecture:            x86_64\n"
    "  CPU op-mode(s):        32-bit, 64-bit\n"
    "CPU(s):                  16\n"
    "  On-line CPU(s) list:   0-15\n"
    "Vendor ID:               GenuineIntel\n"
    "  Model name:            Intel(R) Xeon(R) Platinum\n"
    "    Thread(s) per core:  2\n"
    "    Core(s) per socket:  4\n"
    "    Socket(s):           2\n"
    "    CPU MHz:             2499.998\n";

TEST(LscpuParseTest, Fields) {
  struct Case {
    std::string name;
    std::string output;
    model::InstanceDetailedInformation want;
  } cases[] = {
      {"full", kLscpu, {"8", "true", "Intel(R) Xeon(R) Platinum", "2", "2499", "16", ""}},
      {"one thread, no MHz",
       "CPU(s): 1\nThread(s) per core: 1\nSocket(s): 1\nCore(s) per socket: 1\n"
       "CPU max MHz: 3000.0000\n",
       {"1", "false", "", "1", "", "1", ""}},
      {"not numbers",
       "Socket(s): two\nCore(s) per socket: 4\nThread(s) per core: x\nCPU MHz: fast\n",
       {"0", "false", "", "two", "0", "", ""}},
      {"empty values",
       "Socket(s):\nCore(s) per socket: 4\nThread(s) per core:   \n",
       {"", "", "", "", "", "", ""}},
      {"product beyond 64 bits",
       "Socket(s): 9223372036854775807\nCore(s) per socket: 2\nCPU MHz: inf\n",
       {"0", "", "", "9223372036854775807", "0", "", ""}},
      {"MHz beyond 64 bits and not a number", "CPU MHz: 1e300\n", {"", "", "", "", "0", "", ""}},
      {"MHz nan", "CPU MHz: nan", {"", "", "", "", "0", "", ""}},
      {"first occurrence, inside a longer key",
       "NUMA node0 CPU(s): 0-7\nCPU(s): 8\n",
       {"", "", "", "", "", "0-7", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLscpuOutput(c.output);
    EXPECT_EQ(got.CPUCores, c.want.CPUCores);
    EXPECT_EQ(got.CPUHyperThreadEnabled, c.want.CPUHyperThreadEnabled);
    EXPECT_EQ(got.CPUModel, c.want.CPUModel);
    EXPECT_EQ(got.CPUSockets, c.want.CPUSockets);
    EXPECT_EQ(got.CPUSpeedMHz, c.want.CPUSpeedMHz);
    EXPECT_EQ(got.CPUs, c.want.CPUs);
    EXPECT_EQ(got.OSServicePack, "");
  }
}

TEST(LscpuRunTest, ThroughTheDouble) {
  auto tools = doubles::ToolDoubles::Create();
  ASSERT_TRUE(tools);
  (*tools)->SetLscpu(kLscpu);
  T gatherer;
  EXPECT_EQ(gatherer.Name(), "VYQ:InstanceDetailedInformation");
  RunResult r = gatherer.Run({});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].SchemaVersion, "1.0");
  EXPECT_EQ(r.items[0].CaptureTime.back(), 'Z');
  ASSERT_EQ(r.items[0].Content.items.size(), 1u);
  EXPECT_EQ(r.items[0].Content.items[0].members[0].second.text, "8");
  EXPECT_EQ((*tools)->Args("lscpu"), "--\n");  // no arguments

  (*tools)->SetLscpu("lscpu: failed", 1);
  r = gatherer.Run({});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.items[0].Content.kind, jsonutil::Value::Kind::kNull);
}

TEST(LscpuRunTest, EnglishLanguageAppended) {
  setenv("LANG", "de_DE.UTF-8", 1);
  std::vector<std::string> seen;
  SetCommandExecutor([&](const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string& out) {
    EXPECT_EQ(name, "lscpu");
    EXPECT_TRUE(args.empty());
    seen = env;
    out = kLscpu;
    return base::Result<void>();
  });
  auto data = CollectInstanceData();
  SetCommandExecutor(nullptr);
  unsetenv("LANG");
  ASSERT_TRUE(data);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "LANG=en_US.UTF-8");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "LANG=de_DE.UTF-8"), seen.end());
}

}  // namespace
}  // namespace morvex::inventory::gatherers::instancedetailedinformation
