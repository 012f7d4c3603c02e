#include "agent/util/powerutil/powerutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/initdoubles/initdoubles.h"

namespace morvex::powerutil {
namespace {

using namespace std::chrono_literals;

// The shutdown program is a double first on PATH: nothing here powers anything off.
TEST(ShutdownTest, RunsTheShutdownProgramShortlyAfterReturning) {
  auto doubles = initdoubles::InitDoubles::Create({"shutdown"});
  ASSERT_TRUE(doubles) << doubles.error().Message();
  for (bool reboot : {false, true}) {
    (*doubles)->ClearCalls();
    Shutdown(reboot);
    EXPECT_TRUE((*doubles)->Calls().empty()) << "the command follows 100 ms later";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((*doubles)->Calls().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ((*doubles)->Calls(),
              std::vector<std::string>{reboot ? "shutdown -r now" : "shutdown -h now"});
  }
}

}  // namespace
}  // namespace morvex::powerutil
