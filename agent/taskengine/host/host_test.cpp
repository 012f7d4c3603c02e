#include "agent/taskengine/host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "agent/taskengine/host/host_test_support.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::host {
namespace {

using ::testing::HasSubstr;

TEST(ScriptFileNameTest, KeepsOnlyCharactersSafeForTheShell) {
  struct Case {
    std::string command, task;
    int version;
    std::string ext, name;
  } cases[] = {
      {"hello", "t1", 2, ".sh", "hello-t1.iv2.sh"},
      {"", "t1", 0, ".sh", "t1.sh"},
      {"", "t1", 1, ".ps1", "t1.iv1.ps1"},
      {"a b;$(x)", "t-1", 0, ".sh", "a_b___x_-t-1.sh"},
      {"///", "t1", 0, ".bat", "t1.bat"},
      {"..", "../../etc/passwd", 0, "", ".__.__etc_passwd"},
      {"x", "t1", 0, "..txt", "x-t1._txt"},
  };
  for (const auto& c : cases) {
    std::string name = ScriptFileName(c.command, c.task, c.version, c.ext);
    EXPECT_EQ(name, c.name) << c.command << " " << c.task;
    EXPECT_EQ(name.find(".."), std::string::npos);
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
}

class HostProcessorTest : public testsupport::ServerTest {
 protected:
  void Init(HostProcessor& p, const std::string& type = "RunShellScript") {
    p.TaskId = "t1";
    p.CommandType = type;
    p.Repeat = "Once";
    p.Timeout = 60;
  }
  // A program on PATH for the launcher cases.
  void AddProgram(const std::string& name) {
    std::filesystem::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/" + name) << "#!/bin/sh\nexit 0\n";
    ::chmod((dir_ + "/bin/" + name).c_str(), 0755);
    if (oldPath_.empty()) oldPath_ = ::getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    if (!oldPath_.empty()) ::setenv("PATH", oldPath_.c_str(), 1);
    testsupport::ServerTest::TearDown();
  }
  std::string oldPath_;
};

TEST_F(HostProcessorTest, PreparesTheFileTheProgramAndItsArguments) {
  AddProgram("myinterp");
  AddProgram("@myinterp");
  struct Case {
    std::string type, launcher, commandName, repeat;
    int version;
    std::string file;  // under the script directory
    std::string program;
    std::vector<std::string> args;  // "$F" stands for the file's path
  } cases[] = {
      {"RunShellScript", "", "hello", "Once", 2, "hello-t1.iv2.sh", "sh", {"-c", "$F"}},
      {"RunShellScript",
       "myinterp {{VYQ::ScriptFileName|ext(.txt)}} -v",
       "",
       "Once",
       0,
       "t1.txt",
       dir_ + "/bin/myinterp",
       {"$F", "-v"}},
      {"RunShellScript",
       "myinterp -x",
       "",
       "Once",
       0,
       "t1.sh",
       dir_ + "/bin/myinterp",
       {"-x", "$F"}},
      {"RunShellScript", "{{ vyq :: scriptfilename }}", "", "Once", 0, "t1", "$F", {}},
      {"RunShellScript",
       "@@myinterp 'a b' \"c d\"",
       "",
       "Once",
       0,
       "t1.sh",
       dir_ + "/bin/@myinterp",
       {"'a b'", "\"c d\"", "$F"}},
      {"RunBatScript", "", "", "Once", 0, "t1.bat", "$F", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher);
    HostProcessor p;
    Init(p, c.type);
    p.Launcher = c.launcher;
    p.CommandName = c.commandName;
    p.InvokeVersion = c.version;
    auto prepared = p.Prepare("echo hi\n");
    ASSERT_TRUE(prepared) << prepared.error().Message();
    std::string file = ScriptDir() + "/" + c.file;
    EXPECT_EQ(p.ScriptFilePath(), file);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(p.InvokeCommand(), c.program == "$F" ? file : c.program);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "$F" ? file : a);
    EXPECT_EQ(p.InvokeCommandArgs(), args);
    ASSERT_TRUE(p.Cleanup(true));
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "removed by Cleanup";
  }
}

TEST_F(HostProcessorTest, APluginLauncherRunsTheInstalledPlugin) {
  std::filesystem::create_directories(dir_ + "/D");
  pathutil::SetExecutablePathForTest(dir_ + "/D/morvex-service");
  vyqpluginmanager::SetPLUGINDIR(dir_ + "/plugin");
  {
    auto db = vyqpluginmanager::loadInstalledPlugins(false);
    ASSERT_TRUE(db) << db.error().Message();
    vyqpluginmanager::PluginInfo tool;
    tool.Name = "tool";
    tool.Version = "1.0";
    tool.RunPath = "run.sh";
    ASSERT_TRUE(db->Insert(tool));
    ASSERT_TRUE(db->Close());
  }
  std::string program = dir_ + "/plugin/tool/1.0/run.sh";
  std::filesystem::create_directories(dir_ + "/plugin/tool/1.0");
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  ::chmod(program.c_str(), 0755);

  HostProcessor p;
  Init(p);
  p.Launcher = "@tool --x 1";
  auto prepared = p.Prepare("echo");
  vyqpluginmanager::SetPLUGINDIR("");
  pathutil::SetExecutablePathForTest("");
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(p.InvokeCommand(), program);
  EXPECT_EQ(p.InvokeCommandArgs(), (std::vector<std::string>{"--x", "1", ScriptDir() + "/t1.sh"}));
  (void)p.Cleanup(true);
}

int Code(const base::Error& err) {
  auto exec = err.As<taskerrors::ExecutionError>();
  return exec ? exec->ErrCode() : 1;
}

TEST_F(HostProcessorTest, ErrorCodesOfEveryFailingPath) {
  struct Case {
    std::string type, launcher, mode;
    int code;  // 1: a setting error
    std::string text;
  } cases[] = {
      {"RunPerlScript", "", "", taskerrors::kUnknownCommandType, "UnknownCommandType"},
      {"RunShellScript", "", "Bogus", taskerrors::kCreateProcessCollectionFailed,
       "unknown terminate mode Bogus"},
      {"RunShellScript", "x {{Other}}", "", 1,
       "Invalid match when resolving environment parameter in launcher x {{Other}}"},
      {"RunShellScript", "x {{VYQ::ScriptFileName}} {{VYQ::ScriptFileName}}", "", 1,
       "Invalid match"},
      {"RunShellScript", "no-such-launcher-xyz", "", taskerrors::kLauncherNotFound,
       "no-such-launcher-xyz"},
      {"RunShellScript", "@no-such-plugin-xyz --x", "", taskerrors::kPluginLoadFailed,
       "query from local failed"},
      {"RunPowerShellScript", "", "", taskerrors::kPowershellNotFound, "powershell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.launcher + " " + c.mode);
    HostProcessor p;
    Init(p, c.type);
    p.Launcher = c.launcher;
    p.TerminationMode = c.mode;
    auto r = p.Prepare("echo hi");
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), c.code) << r.error().Message();
    if (c.code == 1) {
      ASSERT_NE(r.error().As<taskerrors::InvalidSettingError>(), nullptr);
      EXPECT_EQ(r.error().As<taskerrors::InvalidSettingError>()->Name(),
                "InvalidEnvironmentParameter");
    }
    EXPECT_THAT(r.error().Message(), HasSubstr(c.text));
    if (c.code == 1 || c.code == taskerrors::kCreateProcessCollectionFailed ||
        c.code == taskerrors::kUnknownCommandType) {
      EXPECT_TRUE(std::filesystem::is_empty(ScriptDir())) << "nothing written";
    }
    (void)p.Cleanup(true);
  }

  // A file kept from an earlier run: a one-time task fails, a repeated one runs it as it is.
  const struct {
    const char* repeat;
    bool reused;
    bool kept;  // by Cleanup
  } kinds[] = {
      {"Once", false, false}, {"NextRebootOnly", false, false}, {"EveryReboot", true, false},
      {"Rate", true, true},   {"Period", true, true},           {"At", true, true},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.repeat);
    std::ofstream(ScriptDir() + "/t1.sh") << "echo old";
    ::chmod((ScriptDir() + "/t1.sh").c_str(), 0700);
    HostProcessor p;
    Init(p);
    p.Repeat = k.repeat;
    auto prepared = p.Prepare("echo new");
    if (!k.reused) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(Code(prepared.error()), taskerrors::kScriptFileExisted);
      EXPECT_THAT(prepared.error().Message(), HasSubstr("script file existed"));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().Message();
    process::SafeBuffer out;
    process::RunResult r = p.SyncRun(out, out, {});
    EXPECT_EQ(r.status, process::kStatusSuccess);
    EXPECT_EQ(out.String(), "old\n") << "reused as it is";
    ASSERT_TRUE(p.Cleanup(true));
    EXPECT_EQ(::access((ScriptDir() + "/t1.sh").c_str(), F_OK), k.kept ? 0 : -1);
  }
  std::ofstream(ScriptDir() + "/t1.sh") << "old";
  // A file this task did not write (another mode) is written anew.
  ::chmod((ScriptDir() + "/t1.sh").c_str(), 0777);
  HostProcessor again;
  Init(again);
  again.Repeat = "Period";
  ASSERT_TRUE(again.Prepare("new"));
  std::ifstream in2(ScriptDir() + "/t1.sh");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in2), {}), "new");
  // A secret script goes whatever the repeat kind.
  again.SecretScript = true;
  ASSERT_TRUE(again.Cleanup(false));
  EXPECT_NE(::access((ScriptDir() + "/t1.sh").c_str(), F_OK), 0);
}

TEST_F(HostProcessorTest, WithoutAScriptFileShellRunsInlineAndOthersFailWithEvents) {
  pathutil::SetScriptPath("/dev/null/scripts");
  HostProcessor shell;
  Init(shell);
  ASSERT_TRUE(shell.Prepare("echo inline"));
  EXPECT_EQ(shell.InvokeCommand(), "sh");
  EXPECT_EQ(shell.InvokeCommandArgs(), (std::vector<std::string>{"-c", "echo inline"}));

  HostProcessor bat;
  Init(bat, "RunBatScript");
  auto failed = bat.Prepare("dir");
  ASSERT_FALSE(failed);
  EXPECT_EQ(Code(failed.error()), ENOTDIR) << "the code is the error number found";
  EXPECT_THAT(failed.error().Message(), HasSubstr("SaveScriptFileFailed.NotADirectory"));

  HostProcessor launcher;
  Init(launcher);
  launcher.Launcher = "bash -x";
  ASSERT_FALSE(launcher.Prepare("echo"));

  // Warn events for the three, failed events for the two that could not run.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Events().size() >= 5; })) << Events().size();
  int warn = 0, fail = 0;
  for (const auto& body : Events()) {
    if (body.find("NotUseScriptFile") != std::string::npos) ++warn;
    if (body.find("Can not use script file, so this type[RunBatScript] script cannot run") !=
            std::string::npos ||
        body.find("Can not use script file, so Launcher script cannot run") != std::string::npos) {
      ++fail;
    }
    EXPECT_THAT(body, HasSubstr("SaveScriptFileFailed"));
  }
  EXPECT_EQ(warn, 3);
  EXPECT_EQ(fail, 2);
}

TEST_F(HostProcessorTest, PreCheckFindsUserHomeAndWorkingDirectory) {
  HostProcessor unknown;
  Init(unknown);
  unknown.Username = "no-such-user-xyz";
  std::string param;
  auto r = unknown.PreCheck(&param);
  ASSERT_FALSE(r);
  EXPECT_EQ(param, "UsernameOrPasswordInvalid");
  ASSERT_NE(r.error().As<taskerrors::InvalidSettingError>(), nullptr);
  EXPECT_EQ(r.error().As<taskerrors::InvalidSettingError>()->ShortMessage(),
            "UserInvalid_no-such-user-xyz");

  HostProcessor missingDir;
  Init(missingDir);
  missingDir.WorkingDirectory = dir_ + "/absent";
  ASSERT_FALSE(missingDir.PreCheck(&param));
  EXPECT_EQ(param, "workingDirectory");

  // "nobody"'s home does not exist: without a working directory the check fails.
  HostProcessor nobody;
  Init(nobody);
  nobody.Username = "nobody";
  auto noHome = nobody.PreCheck(&param);
  ASSERT_FALSE(noHome);
  EXPECT_THAT(noHome.error().Message(), HasSubstr("does not exist"));
  nobody.WorkingDirectory = dir_;
  ASSERT_TRUE(nobody.PreCheck(&param));
  EXPECT_EQ(nobody.RealWorkingDir(), dir_);
  EXPECT_EQ(nobody.EnvHomeDir(), "/nonexistent");

  HostProcessor own;
  Init(own);
  ::setenv("HOME", dir_.c_str(), 1);
  ASSERT_TRUE(own.PreCheck(&param));
  EXPECT_EQ(own.EnvHomeDir(), dir_);
  EXPECT_EQ(own.RealWorkingDir(), dir_);
}

// The lines of every process's command line that hold the text.
std::vector<std::string> CommandLinesHolding(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string line(std::istreambuf_iterator<char>(in), {});
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(name + ": " + line);
  }
  return found;
}

TEST_F(HostProcessorTest, RunsAsAnotherUserFromADirectoryOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs as daemon, plants a directory as nobody";
  struct passwd* daemon = ::getpwnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no user daemon";
  const uid_t daemonUid = daemon->pw_uid;
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // Another local user took the name a fixed scheme would use.
  const std::string planted = "/tmp/morvex-task-t1-daemon";
  std::filesystem::remove_all(planted);
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(::chown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  ::chmod(dir_.c_str(), 0755);
  const std::string go = dir_ + "/go";
  HostProcessor p;
  Init(p);
  p.Username = "daemon";
  p.WorkingDirectory = dir_;
  std::string param;
  ASSERT_TRUE(p.PreCheck(&param));
  const std::string marker = "secret-marker-" + std::to_string(::getpid());
  ASSERT_TRUE(p.Prepare("# " + marker + "\necho \"$0\"; id -u; pwd\ni=0\nwhile [ ! -e " + go +
                        " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"));
  const std::string file = p.ScriptFilePath();
  ASSERT_FALSE(file.empty()) << "the script runs from a file";
  const std::string privateDir = file.substr(0, file.rfind('/'));
  EXPECT_NE(privateDir, planted);
  EXPECT_THAT(privateDir, ::testing::StartsWith("/tmp/morvex-task-t1-daemon-"));
  EXPECT_EQ(p.InvokeCommandArgs(), (std::vector<std::string>{"-c", file}));
  struct stat st {};
  ASSERT_EQ(::lstat(privateDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0711u) << "others cannot list it";
  EXPECT_EQ(st.st_uid, 0u) << "nor can the user swap it for a link";
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, daemonUid);

  process::SafeBuffer out;
  process::RunResult r;
  std::thread run([&] { r = p.SyncRun(out, out, {}); });
  const std::string head = file + "\n" + std::to_string(daemonUid) + "\n" + dir_ + "\n";
  EXPECT_TRUE(testsupport::WaitFor([&] { return out.String() == head; })) << out.String();
  EXPECT_THAT(CommandLinesHolding(marker), ::testing::IsEmpty());
  std::ofstream(go) << "";
  run.join();
  EXPECT_EQ(r.status, process::kStatusSuccess);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(out.String(), head);
  ASSERT_TRUE(p.Cleanup(true));
  EXPECT_NE(::access(privateDir.c_str(), F_OK), 0) << "the directory goes with the file";
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid) << "the other user's directory is left alone";
  std::filesystem::remove_all(planted);
}

TEST_F(HostProcessorTest, ARepeatedRunAsAnotherUserKeepsItsDirectoryUntilCancelled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs as nobody";
  ::chmod(dir_.c_str(), 0755);
  HostProcessor p;
  Init(p);
  p.Repeat = "Rate";
  p.Username = "nobody";
  p.WorkingDirectory = dir_;
  std::string param;
  ASSERT_TRUE(p.PreCheck(&param));
  ASSERT_TRUE(p.Prepare("echo first"));
  const std::string file = p.ScriptFilePath();
  process::SafeBuffer out;
  EXPECT_EQ(p.SyncRun(out, out, {}).exitCode, 0);
  ASSERT_TRUE(p.Cleanup(true));
  ASSERT_TRUE(p.Prepare("echo second"));
  EXPECT_EQ(p.ScriptFilePath(), file) << "the next firing finds its file";
  EXPECT_EQ(p.SyncRun(out, out, {}).exitCode, 0);
  EXPECT_EQ(out.String(), "first\nfirst\n");
  (void)p.Cancel();  // no process left to kill
  EXPECT_NE(::access(file.substr(0, file.rfind('/')).c_str(), F_OK), 0) << "removed with the file";
}

TEST_F(HostProcessorTest, SideEffectsOfTheSpecialExitCodes) {
  auto doubles = initdoubles::InitDoubles::Create({"shutdown"});
  ASSERT_TRUE(doubles);
  struct Case {
    std::string script;
    int timeout;
    std::string call;  // "" none
  } cases[] = {
      {"exit 193", 60, "shutdown -h now"},
      {"exit 194", 60, "shutdown -r now"},
      {"exit 3", 60, ""},
      // The sleep outlives the killed script: the test ends it below.
      {"trap '' TERM; sleep 5 & echo $! > " + dir_ + "/child; wait; exit 193", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    (*doubles)->ClearCalls();
    HostProcessor p;
    Init(p);
    p.Timeout = c.timeout;
    ASSERT_TRUE(p.Prepare(c.script));
    process::SafeBuffer out;
    (void)p.SyncRun(out, out, {});
    ASSERT_TRUE(p.SideEffect());
    if (c.call.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE((*doubles)->Calls().empty());
    } else {
      ASSERT_TRUE(testsupport::WaitFor([&] { return !(*doubles)->Calls().empty(); }));
      EXPECT_EQ((*doubles)->Calls(), std::vector<std::string>{c.call});
    }
    (void)p.Cleanup(true);
  }
  KillPidWrittenTo("child");
}

TEST_F(HostProcessorTest, CancelKillsOnceAndACancelBeforeTheRunStartsNothing) {
  HostProcessor early;
  Init(early);
  ASSERT_TRUE(early.Cancel());
  auto prepared = early.Prepare("touch " + dir_ + "/ran");
  ASSERT_TRUE(prepared) << prepared.error().Message();
  process::SafeBuffer out;
  process::RunResult r = early.SyncRun(out, out, {});
  EXPECT_EQ(r.status, process::kStatusSuccess);
  EXPECT_NE(::access((dir_ + "/ran").c_str(), F_OK), 0) << "never started";

  HostProcessor p;
  Init(p);
  p.TaskId = "t2";
  // The script's own child outlives it in this mode: the test ends it.
  ASSERT_TRUE(p.Prepare("sleep 300 & echo $! > " + dir_ + "/child; wait"));
  std::thread canceller([&] {
    // Waits until the script runs.
    testsupport::WaitFor([&] {
      return std::system(("pgrep -f '" + p.ScriptFilePath() + "' >/dev/null").c_str()) == 0;
    });
    EXPECT_TRUE(p.Cancel());
    EXPECT_TRUE(p.Cancel()) << "the second call does nothing";
  });
  r = p.SyncRun(out, out, {});
  canceller.join();
  EXPECT_EQ(r.exitCode, -1) << "killed";
  (void)p.Cleanup(true);
  KillPidWrittenTo("child");
}

}  // namespace
}  // namespace morvex::host
