#include "daemon/utils/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/daemon_shell_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool WaitGone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return !Alive(pid);
}

pid_t ReadPid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

struct ShellCase {
  std::string name;
  std::string line;
  bool succeeded;
  std::string text;
};

TEST(RunShellTest, StatusAndTextOfRealBash) {
  const std::vector<ShellCase> cases = {
      {"stdout on success", "echo ok; echo noise >&2", true, "ok\n"},
      {"nothing trimmed", "printf '  ok \\n\\n'", true, "  ok \n\n"},
      {"stderr on failure", "echo out; echo err >&2; exit 1", false, "err\n"},
      {"stdout only, status 2", "echo only-out; exit 2", false, ""},
      {"invalid UTF-8", "printf 'a\\377b\\342\\202'", true,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"signal death", "echo dying >&2; kill -TERM $$", false, "dying\n"},
      {"standard input is empty", "cat; echo end", true, "end\n"},
      {"bash not found inside", "no-such-command-here", false,
       "bash: line 1: no-such-command-here: command not found\n"},
  };
  for (const auto& c : cases) {
    auto out = run_shell(c.line);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(out->succeeded, c.succeeded) << c.name;
    EXPECT_EQ(out->text, c.text) << c.name;
  }
}

TEST(RunShellTest, KeepsAPrefixOfEachStreamAndReadsTheRest) {
  const std::string big = "head -c 1000000 /dev/zero | tr '\\0' a; ";
  const struct {
    std::string line;
    bool succeeded;
  } cases[] = {
      {big + "printf b", true},
      {"{ " + big + "printf b; } >&2; " + big + "exit 1", false},
  };
  for (const auto& c : cases) {
    auto out = run_shell(c.line);
    ASSERT_TRUE(out.has_value()) << c.line << ": " << out.error().Message();
    EXPECT_EQ(out->succeeded, c.succeeded) << c.line;
    EXPECT_EQ(out->text, std::string(kMaxShellOutput, 'a')) << c.line;
  }
}

TEST(RunShellTest, ReturnsWhenBashExitsThoughABackgroundChildHoldsThePipes) {
  TempDir dir;
  const fs::path pidFile = dir.Path() / "bg.pid";
  auto out = run_shell("sleep 600 & echo $! > " + pidFile.string() + "; echo started");
  const pid_t bg = ReadPid(pidFile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Alive(bg));
  ::kill(bg, SIGKILL);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->succeeded);
  EXPECT_EQ(out->text, "started\n");
}

TEST(RunShellTest, TimeLimitKillsTheShellOrItsGroup) {
  TempDir dir;
  const fs::path pidFile = dir.Path() / "child.pid";
  const std::string line = "sleep 600 & echo $! > " + pidFile.string() + "; wait";

  auto probe = run_shell(line, ShellLimit{200ms, true});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Message(), "timeout");
  EXPECT_TRUE(WaitGone(ReadPid(pidFile))) << "the group was not killed";

  auto command = run_shell(line, ShellLimit{200ms, false});
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().Message(), "timeout");
  const pid_t child = ReadPid(pidFile);
  EXPECT_TRUE(Alive(child)) << "only the shell is killed";
  ::kill(child, SIGKILL);
}

TEST(RunShellTest, TheShellGetsOnlyDescriptorsZeroToTwo) {
  int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  const int leaked = ::fcntl(devNull, F_DUPFD, 100);  // no close-on-exec
  ::close(devNull);
  auto out = run_shell("ls /proc/$$/fd");
  ::close(leaked);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out->text;
}

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH")) {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(RunShellTest, StartErrorWhenBashIsMissing) {
  TempDir dir;
  std::optional<base::Result<ShellOutput>> out;
  std::string which;
  {
    ScopedPath path(dir.Path().string());
    out = run_shell("echo ok");
    which = which_path("sh");
  }
  ASSERT_FALSE(out->has_value());
  EXPECT_NE((*out).error().Message().find("executable file not found"), std::string::npos)
      << (*out).error().Message();
  EXPECT_EQ(which, "");
}

TEST(WhichPathTest, TrimsTheFoundPathAndIsEmptyWhenAbsent) {
  EXPECT_EQ(which_path("bash"), executil::LookPath("bash").value_or("?"));
  EXPECT_EQ(which_path("no-such-command-here"), "");
}

TEST(ProbeTest, PassesOnlyOnSuccessWithOkAfterTrimming) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"echo ok", true},
      {"printf ok", true},
      {"printf ' \\t\\r\\nok\\n\\n'", true},
      {"printf '\\302\\240ok\\342\\200\\250'", true},  // U+00A0 and U+2028 are white space
      {"echo ok; exit 1", false},
      {"echo OK", false},
      {"echo okay", false},
      {"echo ok >&2", false},
      {"printf 'o k'", false},
  };
  for (const auto& [line, passes] : cases) {
    EXPECT_EQ(probe_passes({line}), passes) << line;
  }
}

TEST(ProbeTest, TriesTheNextLineAfterAFailureAndStopsAtTheFirstPass) {
  TempDir dir;
  const fs::path mark = dir.Path() / "ran";
  EXPECT_TRUE(probe_passes(
      {"no-such-command-here", "exit 1", "echo ok", "touch " + mark.string() + " && echo ok"}));
  EXPECT_FALSE(fs::exists(mark));
}

TEST(ProbeTest, AHungProbeFailsAtItsLimitAndTheNextLineRuns) {
  EXPECT_TRUE(probe_passes({"sleep 600; echo ok", "echo ok"}, ShellLimit{200ms, true}));
}

TEST(ReadProcCmdlineTest, ReadsTheArgumentsOfALiveProcess) {
  auto self = read_proc_cmdline(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  EXPECT_NE(self->find("daemon_utils_test"), std::string::npos);
  EXPECT_EQ(self->back(), '\0') << "arguments keep their NUL separators";

  auto none = read_proc_cmdline(0x7FFFFFF0u);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Errno(), ENOENT);
}

TEST(ReadProcCmdlineTest, KernelThreadIsEmptyAndInvalidUTF8Fails) {
  TempDir root;
  fs::create_directories(root.Path() / "2");
  std::ofstream(root.Path() / "2" / "cmdline");
  fs::create_directories(root.Path() / "7");
  std::ofstream(root.Path() / "7" / "cmdline") << std::string("bin\0\xff", 5);

  auto kernel = read_proc_cmdline(2, root.Path().string());
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(*kernel, "");
  auto bad = read_proc_cmdline(7, root.Path().string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace morvex::daemon
