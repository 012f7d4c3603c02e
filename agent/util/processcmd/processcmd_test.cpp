#include "agent/util/processcmd/processcmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log/log.h"

namespace morvex::processcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class MemoryWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class ProcessCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "processcmd-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log::GetLogger().SetOutput(log_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& body) {
    fs::path p = dir_ / "prog";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::shared_ptr<MemoryWriter> log_ = std::make_shared<MemoryWriter>();
};

TEST_F(ProcessCmdTest, EndStatusIsTheResult) {
  ProcessCmd cmd;
  std::string prog = Script("echo \"$@\" > \"" + (dir_ / "args").string() +
                            "\"\n"
                            "cut -d' ' -f5 /proc/$$/stat > \"" +
                            (dir_ / "pgid").string() + "\"\necho $$ > \"" +
                            (dir_ / "pid").string() + "\"\nexit ${EXIT:-0}");
  ASSERT_TRUE(cmd.SyncRunSimple(prog, {"--stop", "a b"}, 10));
  EXPECT_EQ(Read("args"), "--stop a b\n");
  EXPECT_EQ(Read("pgid"), Read("pid")) << "a process group of its own";
  EXPECT_THAT(log_->Text(), HasSubstr("command=\"" + prog + " --stop a b\""));
  EXPECT_THAT(log_->Text(), HasSubstr("timeout=10"));

  ::setenv("EXIT", "3", 1);
  auto failed = cmd.SyncRunSimple(prog, {}, 10);
  ::unsetenv("EXIT");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");

  auto missing = cmd.SyncRunSimple((dir_ / "absent").string(), {}, 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrStartCommand()));
  auto notOnPath = cmd.SyncRunSimple("processcmd-test-no-such-program", {}, 10);
  ASSERT_FALSE(notOnPath);
  EXPECT_TRUE(notOnPath.error().Is(ErrStartCommand()));
}

TEST_F(ProcessCmdTest, TimeOutKillsTheWholeGroup) {
  ProcessCmd cmd;
  // A child of the program that would outlive it.
  std::string prog =
      Script("sleep 300 &\necho $! > \"" + (dir_ / "child").string() + "\"\nsleep 300");
  auto done = cmd.SyncRunSimple(prog, {}, 1);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrCmdRunTimeout()));
  EXPECT_EQ(done.error().Message(), "cmd run timeout");
  EXPECT_THAT(log_->Text(), HasSubstr("Timeout in run command."));
  pid_t child = std::stoi(Read("child"));
  // The orphan is killed with its group (it is reaped by init, so wait for it to go).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (state == "Z") break;  // killed, waiting to be reaped
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  EXPECT_TRUE(!stat || state == "Z") << "the child still runs";
}

}  // namespace
}  // namespace morvex::processcmd
