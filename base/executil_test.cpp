#include "base/executil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace morvex::executil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/executil_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script(const fs::path& at, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "#!/bin/sh\n" << body << "\n";
    chmod(at.c_str(), mode);
    return at;
  }
  fs::path dir_;
};

TEST_F(ExecTest, LookPathSearchesAbsoluteEntriesInOrder) {
  Script(dir_ / "a" / "tool", "echo a");
  Script(dir_ / "b" / "tool", "echo b");
  Script(dir_ / "c" / "plain", "echo c", 0644);
  fs::create_directories(dir_ / "d" / "isdir");
  Script(dir_ / "e" / "isdir", "echo e");
  ScopedEnv path("PATH", (dir_ / "c").string() + ":" + (dir_ / "a").string() + ":" +
                             (dir_ / "b").string() + ":" + (dir_ / "d").string() + ":" +
                             (dir_ / "e").string());
  EXPECT_EQ(*LookPath("tool"), (dir_ / "a" / "tool").string());
  EXPECT_EQ(*LookPath("isdir"), (dir_ / "e" / "isdir").string());  // directories are skipped
  auto plain = LookPath("plain");                                  // no execute bit anywhere
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ErrNotFound()));
  EXPECT_EQ(plain.error().Message(), "exec: \"plain\": executable file not found in $PATH");
}

TEST_F(ExecTest, LookPathNeverAcceptsTheWorkingDirectory) {
  Script(dir_ / "planted", "echo planted");
  auto old = fs::current_path();
  fs::current_path(dir_);
  for (std::string entries : {".", "", ":/usr/bin", "/usr/bin:", "./", "sub/.."}) {
    ScopedEnv path("PATH", entries);
    auto r = LookPath("planted");
    EXPECT_FALSE(r) << "PATH=" << entries << " found " << (r ? *r : "");
  }
  // Through an explicit relative name the caller asks for it on purpose.
  EXPECT_EQ(*LookPath("./planted"), "./planted");
  fs::current_path(old);

  auto missing = LookPath((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST_F(ExecTest, FailedLookupIsKeptUntilStart) {
  ScopedEnv path("PATH", dir_.string());
  Cmd cmd = Command("no-such-tool", {"x"});
  auto r = cmd.Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
}

TEST_F(ExecTest, CapturesOutputStatusEnvironmentAndDirectory) {
  std::string out, err;
  Cmd both = Command("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  both.Stdout = &out;
  both.Stderr = &err;
  auto r = both.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");
  ASSERT_NE(r.error().As<ExitError>(), nullptr);
  EXPECT_EQ(r.error().As<ExitError>()->exitCode, 3);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");

  std::string combined;
  ASSERT_TRUE(Command("/bin/sh", {"-c", "echo 1; echo 2 >&2; echo 3"}).CombinedOutput(combined));
  EXPECT_EQ(combined, "1\n2\n3\n");

  Cmd envCmd = Command("/bin/sh", {"-c", "echo \"$ONLY\" \"$HOME\"; pwd"});
  envCmd.Env = std::vector<std::string>{"ONLY=here"};
  envCmd.Dir = dir_;
  std::string text;
  ASSERT_TRUE(envCmd.Output(text));
  EXPECT_EQ(text, "here \n" + dir_.string() + "\n");

  // Arguments reach the program as they are, never through a shell.
  std::string echoed;
  ASSERT_TRUE(Command("/bin/echo", {"$(id)", "a b", ";"}).Output(echoed));
  EXPECT_EQ(echoed, "$(id) a b ;\n");

  // A large output is read while the program runs.
  std::string big;
  ASSERT_TRUE(Command("/bin/sh", {"-c", "head -c 1000000 /dev/zero"}).Output(big));
  EXPECT_EQ(big.size(), 1000000u);
}

TEST_F(ExecTest, StartFailures) {
  std::string notExec = Script(dir_ / "notexec", "true", 0644);
  auto r = Command(notExec).Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EACCES);
  EXPECT_EQ(r.error().Message().rfind("fork/exec " + notExec, 0), 0u);

  Cmd badDir = Command("/bin/true");
  badDir.Dir = (dir_ / "missing").string();
  auto d = badDir.Run();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Errno(), ENOENT);

  std::stop_source stop;
  stop.request_stop();
  auto c = CommandWithContext(base::Context(stop.get_token()), "/bin/true").Run();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled()));
}

TEST_F(ExecTest, CancellationKillsTheProgram) {
  std::stop_source stop;
  Cmd cmd = CommandWithContext(base::Context(stop.get_token()), "/bin/sleep", {"600"});
  ASSERT_TRUE(cmd.Start());
  std::thread canceler([&] { stop.request_stop(); });
  auto r = cmd.Wait();
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signal: killed");
  EXPECT_EQ(r.error().As<ExitError>()->signal, SIGKILL);
}

TEST_F(ExecTest, DeadlineKillsTheWholeGroupAndDoesNotWaitForItsOutput) {
  // The shell leaves a background child holding the output pipe.
  std::string pidFile = dir_ / "bg.pid";
  Cmd cmd = CommandWithContext(base::Context::WithTimeout(300ms), "/bin/sh",
                               {"-c", "sleep 600 & echo $! > " + pidFile + "; wait"});
  cmd.Setpgid = true;
  std::string out;
  auto r = cmd.CombinedOutput(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signal: killed");

  std::ifstream in(pidFile);
  pid_t bg = 0;
  ASSERT_TRUE(in >> bg);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (kill(bg, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(kill(bg, 0), 0) << "background child " << bg << " survived";
}

TEST_F(ExecTest, StopReadingAtExitKeepsTheOutputAndLeavesADescendantHoldingThePipe) {
  std::string pidFile = dir_ / "bg.pid";
  Cmd cmd = Command("/bin/sh", {"-c", "sleep 600 & echo $! > " + pidFile + "; echo done"});
  cmd.StopReadingAtExit = true;
  std::string out;
  ASSERT_TRUE(cmd.Output(out));
  EXPECT_EQ(out, "done\n");
  std::ifstream in(pidFile);
  pid_t bg = 0;
  ASSERT_TRUE(in >> bg);
  EXPECT_EQ(kill(bg, SIGKILL), 0) << "the background child was still running";
}

// More than a pipe holds on both streams: what is over the limit is read and dropped.
TEST_F(ExecTest, CaptureLimitKeepsAPrefixOfEachCapture) {
  const std::string script =
      "printf 12345; head -c 200000 /dev/zero; printf abcde >&2; head -c 200000 /dev/zero >&2";
  for (bool stopAtExit : {false, true}) {
    Cmd separate = Command("/bin/sh", {"-c", script});
    separate.CaptureLimit = 3;
    separate.StopReadingAtExit = stopAtExit;
    std::string out, err;
    separate.Stdout = &out;
    separate.Stderr = &err;
    ASSERT_TRUE(separate.Run());
    EXPECT_EQ(out, "123");
    EXPECT_EQ(err, "abc");

    Cmd combined = Command("/bin/sh", {"-c", script});
    combined.CaptureLimit = 7;
    combined.StopReadingAtExit = stopAtExit;
    ASSERT_TRUE(combined.CombinedOutput(out));
    EXPECT_EQ(out, std::string("12345\0\0", 7)) << "one limit for the shared capture";
  }
}

TEST_F(ExecTest, TheProgramGetsOnlyDescriptorsZeroToTwo) {
  int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  int leaked = ::fcntl(devNull, F_DUPFD, 100);  // no close-on-exec
  ::close(devNull);
  ASSERT_GE(leaked, 100);
  std::string out;
  auto r = Command("/bin/sh", {"-c", "ls /proc/self/fd"}).Output(out);
  ::close(leaked);
  ASSERT_TRUE(r);
  EXPECT_EQ(out.find(std::to_string(leaked) + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace morvex::executil
