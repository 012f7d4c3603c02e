// Test support for the host processor's and the task invocation's tests: the fake
// management server as the agent's server, a private script directory, and waits on
// conditions. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/taskengine/test_support.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/server/fake_server.h"

namespace morvex::host::testsupport {

inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The task engine's server fixture with a private script directory.
class ServerTest : public taskengine::testsupport::ServerTest {
 protected:
  void SetUp() override {
    taskengine::testsupport::ServerTest::SetUp();
    char tmpl[] = "/tmp/hosttask.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/script");
    pathutil::SetScriptPath(dir_ + "/script");
  }
  void TearDown() override {
    pathutil::SetScriptPath("");
    taskengine::testsupport::ServerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string ScriptDir() const { return dir_ + "/script"; }
  // Ends the process whose pid a script wrote to dir_/name: a child it left running.
  void KillPidWrittenTo(const std::string& name) const {
    pid_t pid = 0;
    std::ifstream(dir_ + "/" + name) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // The metrics events' bodies received so far.
  std::vector<std::string> Events() const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.RequestsTo("/tarsk/api/metrics")) bodies.push_back(r.body);
    return bodies;
  }

  std::string dir_;
};

}  // namespace morvex::host::testsupport
