// Test support around the fake commander (test only): the agent's PellonAgent service on the
// central socket of a TMPDIR of the test's own, and the fake's event file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/server/server.h"

namespace morvex::fakecommander {

inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// TMPDIR is dir (created) while it lives, with the PellonAgent service on its central socket.
class PrivateCentral {
 public:
  explicit PrivateCentral(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto central = messagebus::buses::GetCentralEndpoint(true);
    auto served = messagebus::server::ListenAndServe(
        log::GetLogger(), central.GetProtocol(), central.GetPath(), nullptr,
        {commander::server::RegisterPellonAgentServer});
    EXPECT_TRUE(served) << served.error().Message();
    if (served) server_ = *served;
  }
  ~PrivateCentral() {
    server_.reset();
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  PrivateCentral(const PrivateCentral&) = delete;
  PrivateCentral& operator=(const PrivateCentral&) = delete;

 private:
  std::optional<std::string> oldTmp_;
  std::shared_ptr<messagebus::server::Server> server_;
};

// The lines of the fake's event file (see fakecommander.h).
class EventLog {
 public:
  explicit EventLog(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The pids of every fake started with this event file.
  std::vector<pid_t> StartedPids() const {
    std::vector<pid_t> pids;
    for (const auto& e : Lines()) {
      if (e.starts_with("started ")) pids.push_back(std::atoi(e.c_str() + 8));
    }
    return pids;
  }
  // Kills the fakes still alive and waits until they are gone (their watchers reap them).
  void KillStarted() const {
    for (pid_t pid : StartedPids()) {
      if (pid > 1 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    for (pid_t pid : StartedPids()) {
      EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; })) << pid;
    }
  }

 private:
  std::string path_;
};

}  // namespace morvex::fakecommander
