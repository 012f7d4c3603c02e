#include "common/process/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/wraptask.h"
#include "common/process/processcollection/processcollection.h"

namespace morvex::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  stat >> p >> comm >> state;
  return stat && state != "Z";
}

// Waits up to 30 s for pid to be gone (or a zombie).
bool Gone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Alive(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return !Alive(pid);
}

// A collection that records what it is given and kills nothing.
class RecordingCollection final : public processcollection::ProcessCollection {
 public:
  base::Result<void> AddProcess(const base::Process& p) override {
    added.push_back(p);
    return {};
  }
  base::Result<void> Dispose() override {
    ++disposed;
    return {};
  }
  base::Result<void> KillAll() override {
    ++killAll;
    return {};
  }
  std::string Name() const override { return "recording"; }
  std::vector<base::Process> added;
  int disposed = 0;
  int killAll = 0;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for a file the child writes.
  std::string Await(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Read(name).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return Read(name);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(ProcessTest, ExitCodesStatusesAndOutput) {
  struct Case {
    std::string script;
    int exitCode;
    std::string out;
  };
  for (const Case& c :
       {Case{"echo out; echo err >&2", 0, "out\nerr\n"}, Case{"echo three; exit 3", 3, "three\n"},
        Case{"echo bye; kill -9 $$", -1, "bye\n"}}) {
    ProcessCmd cmd;
    SafeBuffer out;
    RunResult r = cmd.SyncRun("", "sh", {"-c", c.script}, out, out, {}, 10);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.status, kStatusSuccess) << c.script;
    EXPECT_FALSE(r.err) << c.script;
    EXPECT_EQ(out.String(), c.out) << c.script;
    EXPECT_GT(cmd.Pid(), 0);
  }

  // A descriptor is handed over as it is; standard input comes from a Reader.
  int fd = ::open(Path("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SafeBuffer in;
  ASSERT_TRUE(in.Write("from the reader"));
  ProcessCmd cmd;
  RunResult r = cmd.SyncRun("", "cat", {}, Output::Fd(fd), {}, in, 10);
  ::close(fd);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Read("file"), "from the reader");
}

TEST_F(ProcessTest, ProgramThatCannotStart) {
  ProcessCmd cmd;
  RunResult r = cmd.SyncRun("", "process-test-no-such-program", {}, {}, {}, {}, 10);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.status, kStatusFail);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->Message(), HasSubstr("executable file not found in $PATH"));
  EXPECT_EQ(cmd.Pid(), -1);

  auto simple = cmd.SyncRunSimple("process-test-no-such-program", {}, 10);
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().Message(), "error occurred starting the command");

  RunResult detached = SyncRunDetached(Path("absent"), {}, 10);
  EXPECT_EQ(detached.exitCode, -1);
  EXPECT_EQ(detached.status, kStatusFail);
  ASSERT_TRUE(detached.err);
  EXPECT_THAT(detached.err->Message(), HasSubstr("Starting process failed: fork/exec "));

  // Options change the child description just before start, in order.
  ProcessCmd optioned({[](executil::Cmd& c) -> base::Result<void> {
                         c.Dir = "/";
                         return {};
                       },
                       [](executil::Cmd& c) -> base::Result<void> {
                         c.Args.push_back("second");
                         return {};
                       }});
  SafeBuffer out;
  r = optioned.SyncRun("/tmp", "sh", {"-c", "echo $(pwd) $0"}, out, {}, {}, 10);
  EXPECT_EQ(out.String(), "/ second\n");

  // An option's failure ends the run before anything starts.
  ProcessCmd refused(
      {[](executil::Cmd&) -> base::Result<void> { return base::Fail(base::Error("refused")); }});
  r = refused.SyncRun("", "true", {}, {}, {}, {}, 10);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, kStatusFail);
  EXPECT_EQ(r.err->Message(), "refused");
}

// A stream that needs a copier thread which cannot be had ends the run before the child
// starts, with the reason; the next run is as usual.
TEST_F(ProcessTest, CopierThatCannotStartEndsTheRunBeforeTheChild) {
  struct Case {
    const char* streams;
    bool out, err, in;
  };
  for (const Case& c : {Case{"output", true, false, false}, Case{"error", false, true, false},
                        Case{"input", false, false, true}, Case{"all", true, true, true}}) {
    SCOPED_TRACE(c.streams);
    SafeBuffer buffer;
    ASSERT_TRUE(buffer.Write("input"));
    ProcessCmd cmd;
    base::FailTaskStartsForTest(true);
    RunResult r = cmd.SyncRun("", "sh", {"-c", "echo ran > " + Path("ran")},
                              c.out ? Output(buffer) : Output(), c.err ? Output(buffer) : Output(),
                              c.in ? Input(buffer) : Input(), 10);
    base::FailTaskStartsForTest(false);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.status, kStatusFail);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->Message(), HasSubstr("cannot start a task: "));
    EXPECT_EQ(cmd.Pid(), -1);
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
  }
  ProcessCmd cmd;
  SafeBuffer out;
  RunResult r = cmd.SyncRun("", "sh", {"-c", "echo ran"}, out, out, {}, 10);
  EXPECT_EQ(r.status, kStatusSuccess);
  EXPECT_EQ(out.String(), "ran\n");
}

TEST_F(ProcessTest, TimeOutKillsTheChildAloneAndReturnsBeforeTheReap) {
  // Without a collection only the child is killed: its own child lives on.
  ProcessCmd cmd;
  auto start = std::chrono::steady_clock::now();
  RunResult r = cmd.SyncRun(
      "", "sh", {"-c", "sleep 300 & echo $! > " + Path("grandchild") + "; exec sleep 300"}, {}, {},
      {}, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.status, kStatusTimeout);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "timeout");
  pid_t grandchild = std::stoi(Await("grandchild"));
  EXPECT_TRUE(Gone(cmd.Pid()));
  EXPECT_TRUE(Alive(grandchild));
  ::kill(grandchild, SIGKILL);

  // The run does not wait for the child: a collection that kills nothing leaves it
  // running, and the run still returns at the time-out.
  auto collection = std::make_shared<RecordingCollection>();
  ProcessCmd lingering({}, collection);
  r = lingering.SyncRun("", "sleep", {"300"}, {}, {}, {}, 1);
  EXPECT_EQ(r.status, kStatusTimeout);
  EXPECT_EQ(collection->killAll, 1);
  EXPECT_EQ(collection->disposed, 1);
  ASSERT_EQ(collection->added.size(), 1u);
  EXPECT_EQ(collection->added[0].Pid(), lingering.Pid());
  EXPECT_TRUE(Alive(lingering.Pid()));
  ASSERT_TRUE(lingering.Cancel());  // through the collection: still nothing killed
  ::kill(lingering.Pid(), SIGKILL);

  auto simple = ProcessCmd().SyncRunSimple("sleep", {"300"}, 1);
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().Message(), "cmd run timeout");

  // Detached: the child is killed and waited for; the status tells the time-out.
  RunResult detached = SyncRunDetached("sleep", {"300"}, 1);
  EXPECT_EQ(detached.exitCode, -1);
  EXPECT_EQ(detached.status, kStatusTimeout);
  ASSERT_TRUE(detached.err);
  EXPECT_EQ(detached.err->Message(), "signal: killed");
}

TEST_F(ProcessTest, TreeKillsDescendantsToo) {
  auto tree = std::make_shared<processcollection::ProcessTree>("task-1");
  ProcessCmd cmd({}, tree);
  RunResult r = cmd.SyncRun("", "sh",
                            {"-c", "sh -c 'sleep 300 & echo $! > " + Path("grandchild") +
                                       "; wait' & echo $! > " + Path("child") + "; wait"},
                            {}, {}, {}, 2);
  EXPECT_EQ(r.status, kStatusTimeout);
  pid_t child = std::stoi(Await("child"));
  pid_t grandchild = std::stoi(Await("grandchild"));
  EXPECT_TRUE(Gone(grandchild));
  EXPECT_TRUE(Gone(child));
  EXPECT_TRUE(Gone(cmd.Pid()));
}

TEST_F(ProcessTest, CancelDuringARunIsAnEndByASignal) {
  {
    // A cancel before the run: the run that follows never starts its child.
    ProcessCmd early;
    EXPECT_TRUE(early.Cancel());
    RunResult refused = early.SyncRun("", "sleep", {"300"}, {}, {}, {}, 0);
    EXPECT_EQ(refused.status, kStatusFail);
    ASSERT_TRUE(refused.err);
    EXPECT_TRUE(refused.err->Is(ErrCancelledBeforeStart()));
    EXPECT_EQ(early.Pid(), -1);
  }
  ProcessCmd cmd;
  EXPECT_EQ(cmd.Pid(), -1);
  std::thread canceller([&] {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cmd.Pid() < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(cmd.Cancel());
  });
  RunResult r = cmd.SyncRun("", "sleep", {"300"}, {}, {}, {}, 0);
  canceller.join();
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status, kStatusSuccess);
  EXPECT_FALSE(r.err);
  // Once reaped the child is never signalled again.
  auto again = cmd.Cancel();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Failed to kill process " + std::to_string(cmd.Pid()) +
                                         ": os: process already finished");
}

TEST_F(ProcessTest, EnvironmentHomeAndWorkingDirectory) {
  ::setenv("PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("PROCESS_TEST_OVER", "agent", 1);
  ProcessCmd cmd;
  cmd.SetEnv({"PROCESS_TEST_OVER=first", "PROCESS_TEST_OVER=second", "PROCESS_TEST_NEW=new", "S=1",
              "T=2", "S=3"});
  cmd.SetHomeDir("/home/someone");
  SafeBuffer out;
  RunResult r =
      cmd.SyncRun(dir_.string(), "sh",
                  {"-c",
                   "echo $PROCESS_TEST_KEPT $PROCESS_TEST_OVER $PROCESS_TEST_NEW $S $T $HOME "
                   "$(pwd); cat /proc/$$/environ | tr '\\0' '\\n' | tail -n 1"},
                  out, {}, {}, 10);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(out.String(),
            "kept second new 3 2 /home/someone " + dir_.string() + "\nHOME=/home/someone\n");

  // SyncRunSimple takes the home directory but not the extra entries.
  r = {};
  auto simple =
      cmd.SyncRunSimple("sh", {"-c", "echo $PROCESS_TEST_OVER $HOME > " + Path("simple")}, 10);
  EXPECT_TRUE(simple);
  EXPECT_EQ(Read("simple"), "agent /home/someone\n");
  ::unsetenv("PROCESS_TEST_KEPT");
  ::unsetenv("PROCESS_TEST_OVER");
}

TEST_F(ProcessTest, RunAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = GetUserCredentials("nobody");
  ASSERT_TRUE(nobody) << nobody.error().Message();
  std::string groups;
  for (gid_t g : nobody->groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
  ProcessCmd cmd;
  cmd.SetUserInfo("nobody");
  SafeBuffer out;
  RunResult r = cmd.SyncRun(dir_.string(), "sh", {"-c", "echo $(id -u) $(id -g) $(id -G); pwd"},
                            out, {}, {}, 10);
  EXPECT_EQ(r.exitCode, 0) << (r.err ? r.err->Message() : "");
  EXPECT_EQ(out.String(), std::to_string(nobody->uid) + " " + std::to_string(nobody->gid) + " " +
                              groups + "\n" + dir_.string() + "\n");

  cmd.SetUserInfo("process-test-no-such-user");
  r = cmd.SyncRun("", "true", {}, {}, {}, {}, 10);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, kStatusFail);
  EXPECT_TRUE(r.err);
}

TEST_F(ProcessTest, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
  ProcessCmd cmd;
  SafeBuffer out;
  auto start = std::chrono::steady_clock::now();
  RunResult r =
      cmd.SyncRun("", "sh", {"-c", "sleep 300 & echo $! > " + Path("grandchild") + "; echo done"},
                  out, out, {}, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(out.String(), "done\n");
  ::kill(std::stoi(Await("grandchild")), SIGKILL);
}

// A run's wait after the child's end lasts until its streams have met their end: with a
// bound far beyond the test's deadline, a run whose streams all end returns all the same.
TEST_F(ProcessTest, PauseEndsWhenEveryStreamHasEnded) {
  struct Case {
    std::string name;
    bool copier;  // out and err through a SafeBuffer, else into a file
    std::string script;
    std::string want;
  };
  for (const Case& c : {
           // The copier's stream ends once the background shell is gone too.
           Case{"copier", true, "echo out; (echo child) & echo err >&2", "child\n"},
           // Nothing is read here: there is nothing to wait for.
           Case{"descriptor", false, "echo out; echo err >&2", ""},
       }) {
    int fd = ::open(Path(c.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SafeBuffer out;
    ProcessCmd cmd;
    cmd.SetExitPauseForBenchmark(90s);
    Output o = c.copier ? Output(out) : Output::Fd(fd);
    auto run = std::async(std::launch::async, [&] {
      return cmd.SyncRun("", "sh", {"-c", c.script}, o, o, {}, 0);
    });
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << c.name;
    EXPECT_EQ(run.get().exitCode, 0);
    ::close(fd);
    std::string got = c.copier ? out.String() : Read(c.name);
    EXPECT_THAT(got, HasSubstr("out\n")) << c.name;
    EXPECT_THAT(got, HasSubstr("err\n")) << c.name;
    EXPECT_THAT(got, HasSubstr(c.want)) << c.name;
  }
}

// A descendant that keeps the output open: what it writes within the pause after the
// child's end is captured, what it writes long after is not (the run no longer waits).
TEST_F(ProcessTest, DescendantHoldingTheOutputIsWaitedForAtMostThePause) {
  ProcessCmd cmd;
  SafeBuffer out;
  // The background shell writes as soon as its parent has been reaped.
  RunResult r = cmd.SyncRun(
      "", "sh",
      {"-c",
       "echo early; (while kill -0 $$ 2>/dev/null; do :; done; echo late; sleep 3; echo too-late) "
       "& exit 0"},
      out, out, {}, 0);
  // The background shell is in the child's process group: it goes with the group.
  ::kill(-cmd.Pid(), SIGKILL);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(out.String(), "early\nlate\n");
}

TEST(SafeBufferTest, ReadWriteAndString) {
  SafeBuffer b;
  char buf[4];
  auto empty = b.Read(buf, sizeof buf);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEOF()));
  EXPECT_EQ(*b.Write("abcdef"), 6u);
  EXPECT_EQ(*b.Read(buf, 0), 0u);
  EXPECT_EQ(*b.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(b.String(), "ef");
  EXPECT_EQ(b.String(), "ef");
  EXPECT_EQ(*b.Read(buf, 4), 2u);
  EXPECT_FALSE(b.Read(buf, 4));
  EXPECT_EQ(*b.Write("g"), 1u);
  EXPECT_EQ(b.String(), "g");
}

}  // namespace
}  // namespace morvex::process
