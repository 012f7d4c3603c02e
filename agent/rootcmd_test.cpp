// Runs the built morvex-service as a child process and checks what it prints and how it
// ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/process/run_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kService = MORVEX_SERVICE_PATH;

std::string Red(const std::string& s) { return "\x1b[1;31m" + s + "\x1b[0m"; }
std::string Yellow(const std::string& s) { return "\x1b[1;33m" + s + "\x1b[0m"; }

using Outcome = morvex::testing_process::Outcome;

// Runs the program with `args`; `env` entries ("NAME=value") are added to this process's
// environment, from which any completion request is removed first.
Outcome RunService(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> envText =
      morvex::testing_process::CurrentEnvironmentWithout({"COMP_LINE=", "COMP_POINT="});
  envText.insert(envText.end(), env.begin(), env.end());
  return morvex::testing_process::RunProgram(kService, args, envText);
}

Outcome Complete(const std::string& line, size_t point) {
  return RunService({}, {"COMP_LINE=" + line, "COMP_POINT=" + std::to_string(point)});
}
Outcome Complete(const std::string& line) { return Complete(line, line.size()); }

// A temporary directory given to --LogPath, so no run writes beside the executable.
class RootCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rootcmd_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The process arguments with "-L <dir>" in front.
  std::vector<std::string> WithLog(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", dir_.string()});
    return args;
  }
  fs::path DayLogFile() const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    return dir_ / "log" / (std::string("morvex_pellon_main.log.") + day);
  }
  std::string LogText() const {
    std::string text;
    if (FILE* f = std::fopen((dir_ / "log" / "morvex_pellon_main.log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

  fs::path dir_;
};

const char kRootHelp[] =
    "Morvex Pellon Service: the guest agent of this instance\n"
    "\n"
    "Usage:\n"
    "  morvex-service [subcommand] [flags]\n"
    "\n"
    "Commands:\n"
    "  data-encryption Use the RSA-OAEP algorithm to encrypt or decrypt text, the public "
    "modulus of the secret key is 2048 bit, the hash function used is sha256, and the max "
    "length of text to be encrypted is 190 bytes.\n"
    "  list-containers List containers on the instance\n"
    "  configure       Manage configuration items\n"
    "\n"
    "Flags:\n"
    "  --help,-h           print help\n"
    "  --LogPath,-L        log path\n"
    "  --version,-v        print version\n"
    "  --githash           print git hash\n"
    "  --install           install pellon\n"
    "  --remove            remove pellon\n"
    "  --start             start pellon\n"
    "  --stop              stop pellon\n"
    "  --verbose,-V        enable verbose\n"
    "  --register,-r       register as morvex managed instance\n"
    "  --deregister,-u     unregister as morvex managed instance\n"
    "  --RegionId,-R       used in register mode\n"
    "  --tag,-T            used in register mode\n"
    "  --ActivationCode,-C used in register mode\n"
    "  --ActivationId,-I   used in register mode\n"
    "  --NetworkMode,-m    used in register mode\n"
    "  --InstanceName,-N   used in register mode\n"
    "  --common,-c         run as common\n"
    "  --daemon,-d         start as daemon\n";

const char kConfigureHelp[] =
    "Manage configuration items\n"
    "\n"
    "Commands:\n"
    "  get    Get configurations.\n"
    "  set    Set configurations.\n"
    "  reload Reload configurations.\n"
    "\n"
    "Commands:\n"
    "  get    Get configurations.\n"
    "  set    Set configurations.\n"
    "  reload Reload configurations.\n";

// The descriptions start in column 19: "  --cross-version" is 17 characters long.
const char kConfigureSetHelp[] =
    "Set configurations.\n"
    "\n"
    "Usage:\n"
    "  morvex-service configure set [flags]\n"
    "\n"
    "Sample:\n"
    "  morvex-service configure set --item key=value\n"
    "  morvex-service configure set --runtime --item key=value\n"
    "  morvex-service configure set --cross-version --item key=value\n"
    "\n"
    "Flags:\n"
    "  --runtime       For runtime only.\n"
    "  --cross-version Effective across versions.\n"
    "  --item          Specify configuration in the key=value format.\n"
    "  --help,-h       print help\n"
    "  --LogPath,-L    log path\n";

TEST_F(RootCommandTest, HelpPagesByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string page;
  };
  const std::vector<Case> cases = {
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"foo", "help"}, kRootHelp},
      {{"--version", "--help"}, kRootHelp},
      {{"configure"}, kConfigureHelp},
      {{"help", "configure"}, kConfigureHelp},
      {{"configure", "set", "--help"}, kConfigureSetHelp},
      {{"help", "configure", "set"}, kConfigureSetHelp},
      {{"-h", "configure", "set"}, kConfigureSetHelp},
      {{"configure", "set", "--item", "a=1", "-h"}, kConfigureSetHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunService(WithLog(c.args));
    EXPECT_EQ(o.out, c.page);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
  // The help mode sets up no logger.
  EXPECT_FALSE(fs::exists(dir_ / "log"));
}

TEST_F(RootCommandTest, SubcommandPagesShowSamplesAndContinuedTexts) {
  Outcome de = RunService(WithLog({"data-encryption", "--help"}));
  EXPECT_EQ(de.status, 0);
  EXPECT_THAT(de.out, HasSubstr("\nUsage:\n  morvex-service data-encryption [flags]\n"));
  EXPECT_THAT(de.out, HasSubstr("\nSample:\n  morvex-service data-encryption --create-keypair "
                                "--keypair-id <keypair-id> --timeout <timeout> [--json]\n  "
                                "morvex-service data-encryption --get-keypair"));
  EXPECT_THAT(de.out, HasSubstr("  morvex-service data-encryption --verify-sign --keypair-id "
                                "<keypair-id> --text <plain-text> --signature <signature>\n\n"));
  // The second line of the sign text starts in the description column.
  EXPECT_THAT(de.out, HasSubstr("  --create-keypair,-g Generate a keypair with RSA-OAEP.\n"));
  EXPECT_THAT(de.out, HasSubstr("  --sign              Sign the data using the private key of a "
                                "specified keypair by keypair-id.\n                      Use PSS "
                                "signature scheme and sha256 hash algorithm.\n"));
  EXPECT_THAT(de.out, ::testing::EndsWith("  --json              Output in JSON format\n"
                                          "  --help,-h           print help\n"
                                          "  --LogPath,-L        log path\n"));

  // list-containers has no flags of its own: no flag section.
  Outcome lc = RunService(WithLog({"help", "list-containers"}));
  EXPECT_EQ(lc.out,
            "List containers on the instance\n\nUsage:\n  morvex-service list-containers "
            "[flags]\n");
  EXPECT_EQ(lc.status, 0);
}

TEST_F(RootCommandTest, VersionAndGitHashSetUpTheLog) {
  Outcome v = RunService(WithLog({"--version"}));
  EXPECT_EQ(v.out, std::string(MORVEX_AGENT_VERSION) + "\n");
  EXPECT_THAT(v.out, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(fs::exists(DayLogFile()));
  EXPECT_TRUE(fs::is_symlink(dir_ / "log" / "morvex_pellon_main.log"));

  Outcome g = RunService(WithLog({"--githash"}));
  EXPECT_EQ(g.out, std::string(MORVEX_GIT_HASH) + "\n");
  EXPECT_THAT(g.out, MatchesRegex("[0-9a-f]{40}\n"));
  EXPECT_EQ(g.status, 0);
  EXPECT_THAT(LogText(), HasSubstr("_pid="));
}

// Where no thread can be had (a 4 GB stack for each within 1 GB of address space), the
// version is still printed, and the log's rotation leaves no lock behind.
TEST_F(RootCommandTest, VersionWithoutThreads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run within 1 GB of address space";
#else
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> args = WithLog({"--version"});
  args.insert(args.begin(), kService);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    // 32-bit processes read a 4 GB limit as no limit: there 3 GB is the one that binds.
    const rlim_t stackBytes = rlim_t{sizeof(void*) == 4 ? 3u : 4u} << 30;
    const rlimit stack{stackBytes, stackBytes};
    const rlimit space{rlim_t{1} << 30, rlim_t{1} << 30};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0 || ::setrlimit(RLIMIT_AS, &space) != 0) _exit(3);
    ::execv(kService, argv.data());
    _exit(4);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, std::string(MORVEX_AGENT_VERSION) + "\n");
  EXPECT_TRUE(fs::exists(DayLogFile()));
  EXPECT_FALSE(fs::exists(DayLogFile().string() + "_lock"));
#endif
}

// A reader that went away makes a write fail with EPIPE; it never ends the agent, even when
// SIGPIPE reaches it with the default action.
TEST_F(RootCommandTest, ClosedReaderDoesNotKillTheAgent) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = WithLog({"--version"});
  args.insert(args.begin(), kService);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, kService, &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status));
}

// The modes that reach the system (registration, daemon, the service actions, the service
// itself) are checked in this process with recording hooks (rootcmd_modes_test.cpp).
TEST_F(RootCommandTest, ModesInTheirOrderOfPrecedence) {
  const std::string version = std::string(MORVEX_AGENT_VERSION) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-v", "--register"}, version, "", 0},
      {{"--githash", "-v"}, version, "", 0},
      // A value flag given last without its value is accepted.
      {{"--version", "--RegionId"}, version, "", 0},
      {{"--register", "--tag", "a=b=c"}, "Invalid tag: a=b=c\n", "", 1},
      {{"-r", "-T", "a=b", "c"}, "Invalid tag: c\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunService(WithLog(c.args));
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST_F(RootCommandTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string didYouMean = Yellow("\nDid you mean:\n");
  const std::vector<Case> cases = {
      {{"--h"}, Red("ERROR: invalid flag h\n") + didYouMean + Yellow("  -h\n"), 2},
      {{"--versio"}, Red("ERROR: invalid flag versio\n"), 2},
      {{"configure", "et"},
       Red("ERROR: 'et' is not a valid command\n") + didYouMean + Yellow("  get\n") +
           Yellow("  set\n"),
       2},
      {{"configure", "relaod"},
       Red("ERROR: 'relaod' is not a valid command\n") + didYouMean + Yellow("  reload\n"),
       2},
      {{"configure", "xyzzy"}, Red("ERROR: 'xyzzy' is not a valid command\n"), 2},
      {{"foo", "--bogus"}, Red("ERROR: parse failed invalid flag bogus\n"), 1},
      {{"--version=1"}, Red("ERROR: flag --version can't be assiged\n"), 1},
      {{"-v", "--version"}, Red("ERROR: --version duplicated\n"), 1},
      {{"-h", "-h"}, Red("ERROR: -h duplicated\n"), 1},
      {{"-hV"}, Red("ERROR: not support flag form -hV\n"), 1},
      {{"-Lx"}, Red("ERROR: not support flag form -Lx\n"), 1},
      {{"--"}, Red("ERROR: not support '--' in command line\n"), 1},
      {{"-x"}, Red("ERROR: unknown flag -x\n"), 1},
      {{"configure", "get", "--runtime=1"}, Red("ERROR: flag --runtime can't be assiged\n"), 1},
      {{"configure", "get", "--runtime", "--runtime"}, Red("ERROR: --runtime duplicated\n"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunService(WithLog(c.args));
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, c.status);
  }
}

TEST_F(RootCommandTest, ShellCompletion) {
  struct Case {
    std::string line;
    size_t point;
    std::string out;
  };
  const std::string all =
      "--help\n--LogPath\n--version\n--githash\n--install\n--remove\n"
      "--start\n--stop\n--verbose\n--register\n--deregister\n--RegionId\n"
      "--tag\n--ActivationCode\n--ActivationId\n--NetworkMode\n"
      "--InstanceName\n--common\n--daemon\n";
  const std::vector<Case> cases = {
      {"morvex-service con", 18, "configure\n"},
      {"morvex-service ", 15, "data-encryption\nlist-containers\nconfigure\n"},
      {"morvex-service configure ", 25, "get\nset\nreload\n"},
      {"morvex-service configure s", 26, "set\n"},
      {"morvex-service configure set --r", 32, "--runtime\n"},
      {"morvex-service configure set --", 31,
       "--runtime\n--cross-version\n--item\n--help\n"
       "--LogPath\n"},
      {"morvex-service --ver", 20, "--version\n--verbose\n"},
      {"morvex-service --", 17, all},
      {"morvex-service -", 16, all},
      {"morvex-service data-encryption --k", 34, "--keypair-id\n"},
      {"morvex-service list-containers --h", 34, "--help\n"},
      // Only the part before the cursor counts.
      {"morvex-service con --help", 18, "configure\n"},
      // The program name alone offers nothing.
      {"morvex-service", 14, ""},
      {"morvex-service d", 16, "data-encryption\n"},
      {"morvex-service x", 16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " @" + std::to_string(c.point));
    Outcome o = Complete(c.line, c.point);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
}

TEST_F(RootCommandTest, CompletionNeverRunsTheProgram) {
  // Flags on the completion line are parsed, but no mode runs: no log is set up.
  Outcome o = Complete("morvex-service -L " + dir_.string() + " --version ");
  EXPECT_EQ(o.out, "data-encryption\nlist-containers\nconfigure\n");
  EXPECT_EQ(o.status, 0);
  Outcome nothing = Complete("morvex-service -L " + dir_.string() + " --version");
  EXPECT_EQ(nothing.out, "--version\n");
  EXPECT_FALSE(fs::exists(dir_ / "log"));

  // Errors on the completion line are reported like any other.
  Outcome bad = Complete("morvex-service configure xyz ");
  EXPECT_EQ(bad.out, Red("ERROR: 'xyz' is not a valid command\n"));
  EXPECT_EQ(bad.status, 2);

  // Without a usable COMP_POINT the program runs as if no shell had asked.
  for (const char* point : {"x", ""}) {
    Outcome plain = RunService(WithLog({"--version"}), {"COMP_LINE=morvex-service con",
                                                        std::string("COMP_POINT=") + point});
    EXPECT_EQ(plain.out, std::string(MORVEX_AGENT_VERSION) + "\n");
  }
}

}  // namespace
