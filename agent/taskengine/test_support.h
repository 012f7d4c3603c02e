// Test support of package taskengine: the fake management server as the process's server,
// with the process log kept in memory. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/log/log.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/server/fake_server.h"

namespace morvex::taskengine::testsupport {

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
