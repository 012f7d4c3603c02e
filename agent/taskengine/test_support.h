// Test support of package taskengine: the fake management server as the process's server,
// with the process log kept in memory. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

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
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
  }

  server::FakeServer server_;
  std::shared_ptr<util::testsupport::MemoryWriter> writer_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

}  // namespace morvex::taskengine::testsupport
