// Test support of package taskengine: the fake management server as the process's server,
// with the process log kept in memory. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/log/log.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/server/fake_server.h"

namespace morvex::taskengine::testsupport {

// How much larger memory figures come out under the sanitizers, which pad every block and
// keep freed ones aside for a while.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kSanitizedMemoryFactor = 4;
#else
inline constexpr long kSanitizedMemoryFactor = 1;
#endif

// The peak resident size of this process in KiB (0 when unknown), and a fresh start of it.
inline long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
inline bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Tests that measure this process's memory run in a process of their own: RunAlone starts
// this test program for the one test `name`, which sees IsAlone() true (and skips itself
// otherwise), and returns its exit status and output.
inline bool IsAlone() { return std::getenv("TASKENGINE_TEST_ALONE") != nullptr; }
inline std::pair<int, std::string> RunAlone(const std::string& name) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd =
      "TASKENGINE_TEST_ALONE=1 '" + self + "' --gtest_filter='" + name + "' 2>&1";
  std::string out;
  FILE* child = ::popen(cmd.c_str(), "r");
  if (child == nullptr) return {-1, out};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
  return {::pclose(child), out};
}
// The number printed after `label` in out, or -1.
inline long Figure(const std::string& out, const std::string& label) {
  auto at = out.find(label + " ");
  if (at == std::string::npos) return -1;
  return std::stol(out.substr(at + label.size() + 1));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    log::GetLogger().SetOutput(writer_);
    requester::SetRootCAProviders(
        {std::make_shared<util::testsupport::FixedCAProvider>("TestCA", server_.CA().CertPem())});
    requester::SetAPIServerProviders(
        {std::make_shared<util::testsupport::FixedServerProvider>(server_.HostPort())});
  }
  void TearDown() override {
    // Metrics events go out on the process's background sender, which keeps running while
    // the process ends; let the ones this test raised arrive first, so that no send is in
    // flight when the test program's statics go away.
    WaitForQuietMetrics();
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
  }

  void WaitForQuietMetrics() {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(10);
    size_t seen = server_.RequestsTo("/tarsk/api/metrics").size();
    auto quietSince = steady_clock::now();
    while (steady_clock::now() < deadline && steady_clock::now() - quietSince < milliseconds(300)) {
      std::this_thread::sleep_for(milliseconds(10));
      const size_t now = server_.RequestsTo("/tarsk/api/metrics").size();
      if (now != seen) {
        seen = now;
        quietSince = steady_clock::now();
      }
    }
  }

  server::FakeServer server_;
  std::shared_ptr<util::testsupport::MemoryWriter> writer_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

}  // namespace morvex::taskengine::testsupport
