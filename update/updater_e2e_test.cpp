// The updater program as a child process in a temporary install tree, against the fake
// management server and metadata service, with its own temporary and working directories.
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/clientreport/clientreport.h"
#include "common/update/test_support.h"
#include "testing/installtree/install_tree.h"
#include "testing/process/run_program.h"
#include "testing/zip/zip_builder.h"

namespace morvex::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_installtree::ReadFile;

constexpr const char* kConflict = "Invalid options: specified options in conflict\n";
constexpr const char* kNeedsURL =
    "Invalid options: -f/--force_update option needs specifying update package URL via --url "
    "option\n";
constexpr const char* kNeedsMD5 =
    "Invalid options: -f/--force_update option needs specifying MD5 checksum of update package "
    "via --md5 option\n";
constexpr const char* kAnother = "Error: another instance of the app is already running\n";
constexpr const char* kNewVersion = "9.9.9.9";

// The golden usage text for the program.
std::string Usage(const std::string& program) {
  std::string text = ReadFile(fs::path(GOLDEN_DIR) / "usage.txt");
  text.replace(text.find("PROGRAM"), 7, program);
  return text;
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// An executable header for this machine: what the update check accepts as the new agent.
std::string OwnElf() {
  return sizeof(void*) == 8 ? testsupport::ElfHeader(ELFCLASS64, ELFOSABI_NONE, EM_X86_64)
                            : testsupport::ElfHeader(ELFCLASS32, ELFOSABI_NONE, EM_386);
}

class UpdaterE2ETest : public testing_installtree::InstallTree {
 protected:
  UpdaterE2ETest()
      : InstallTree({.program = UPDATER_PATH,
                     .name = "morvex_pellon_update",
                     .version = BUILD_VERSION,
                     .prefix = "upd-e2e",
                     .dropEnv = {"TMPDIR=", "UPDATER_TEST_"}}) {}

  void SetUp() override {
    InstallTree::SetUp();
    tmp_ = root_ / "tmp";
    work_ = root_ / "work";
    fs::create_directories(tmp_);
    fs::create_directories(work_);
    fs::create_hard_link(UPDATER_HOOKS_PATH, HooksProgram());
    // The runs start in the working directory, where the download goes.
    oldDir_ = fs::current_path();
    fs::current_path(work_);
    server_.SetReply("POST", std::string(clientreport::kPath), {200, "ok"});
  }
  void TearDown() override {
    fs::current_path(oldDir_);
    InstallTree::TearDown();
  }

  std::string HooksProgram() const { return (version_ / "morvex_pellon_update_hooks").string(); }
  fs::path LockFile() const { return tmp_ / "MorvexPellonUpdateSingleLock.lock"; }
  std::string LogText() const { return ReadFile(version_ / "log" / "morvex_pellon_update.log"); }

  std::vector<std::string> RunEnv(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = Env();
    env.push_back("TMPDIR=" + tmp_.string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  testing_process::Outcome Run(const std::vector<std::string>& args) const {
    return testing_process::RunProgram(Program(), args, RunEnv());
  }
  testing_process::Outcome RunHooks(const std::vector<std::string>& args,
                                    const std::vector<std::string>& hooks) const {
    return testing_process::RunProgram(HooksProgram(), args, RunEnv(hooks));
  }

  // A script file; its text runs as it stands.
  std::string Script(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    WriteFile(path, text, fs::perms(0755));
    return path.string();
  }

  // Serves a package with the entries below the new version's directory; returns its URL.
  std::string ServePackage(const std::string& agent, const std::string& installScript,
                           const std::string& name = std::string(kNewVersion) + "_pkg.zip") {
    std::string v = kNewVersion;
    package_ = testing_zip::MakeZip(
        {{v + "/morvex-service", agent, 0100755}, {v + "/update_install", installScript, 0100755}});
    server_.SetReply("GET", "/pkg/" + name, {200, package_});
    return server_.URL("/pkg/" + name);
  }

  // The update-failure reports the server received.
  std::vector<nlohmann::json> Reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.RequestsTo(clientreport::kPath)) {
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  fs::path tmp_, work_, oldDir_;
  std::string package_;
};

TEST_F(UpdaterE2ETest, CommandLine) {
  const std::string usage = Usage(Program());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    bool runs;  // logs and takes the lock
  };
  const std::vector<Case> cases = {
      {{}, 0, "", usage, true},
      {{"-h"}, 0, "", usage, false},
      {{"--help", "-v", "-c"}, 0, "", usage, false},
      {{"-v"}, 0, std::string(BUILD_VERSION) + "\n", "", false},
      {{"--githash"}, 0, std::string(GIT_HASH) + "\n", "", false},
      {{"--version", "--githash"}, 0, std::string(BUILD_VERSION) + "\n", "", false},
      {{"-c", "-f"}, 1, "", kConflict + usage, true},
      {{"-c", "--local_install", "/x"}, 1, "", kConflict + usage, true},
      {{"-f", "--local_install=/x", "--url", "u", "--md5", "m"}, 1, "", kConflict + usage, true},
      {{"-cf", "--local_install", "/x"}, 1, "", kConflict + usage, true},
      {{"-f", "--url", "x"}, 1, "", kNeedsMD5 + usage, true},
      {{"-f"}, 1, "", kNeedsURL + usage, true},
      {{"-f", "-m", "abc"}, 1, "", kNeedsURL + usage, true},
      {{"--url=x", "--md5", "y"}, 0, "", usage, true},
      {{"--bogus"}, 2, "unknown option: --bogus\n", "unknown option: --bogus\n" + usage, false},
      {{"-c", "--url"},
       2,
       "missing value for option --url\n",
       "missing value for option --url\n" + usage,
       false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    fs::remove_all(version_ / "log");
    auto got = Run(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    if (c.runs) {
      EXPECT_THAT(LogText(), HasSubstr(fmt::format("Starting...... version: {} githash: {}",
                                                   BUILD_VERSION, GIT_HASH)));
    } else {
      EXPECT_FALSE(fs::exists(version_ / "log"));
    }
    // Taken by every run that gets that far; removed on a normal end, left after status 1.
    EXPECT_EQ(fs::exists(LockFile()), c.runs && c.status == 1);
    fs::remove(LockFile());
  }
}

TEST_F(UpdaterE2ETest, LockHeldElsewhereRefusesTheRun) {
  // fcntl locks belong to a process: this one holding it is "another instance".
  int fd = ::open(LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);
  auto got = Run({"-v"});
  EXPECT_EQ(got.status, 0) << "version needs no lock";
  got = Run({});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, kAnother);
  EXPECT_TRUE(fs::exists(LockFile()));
  ::close(fd);

  got = Run({});
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(fs::exists(LockFile()));
}

TEST_F(UpdaterE2ETest, LinkOrForeignFileAtTheLockPathIsReplaced) {
  const fs::path target = root_ / "target";
  WriteFile(target, "keep", fs::perms(0666));
  fs::create_symlink(target, LockFile());
  auto got = Run({});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(LockFile())));

  // Another user's file: never locked (its owner could hold it for ever), replaced.
  WriteFile(LockFile(), "", fs::perms(0666));
  ASSERT_EQ(::chown(LockFile().c_str(), 65534, 65534), 0);
  got = Run({"-f"});
  EXPECT_EQ(got.status, 1);
  struct stat st {};
  ASSERT_EQ(::stat(LockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Updaters started together never run a job at the same time; a refused one says why. In the
// second race the second updater opens the lock file while the first holds it and locks it
// only after the first has removed it, when a third already holds the new file.
TEST_F(UpdaterE2ETest, NeverTwoJobsAtOnce) {
  const fs::path marks = root_ / "marks";
  fs::create_directories(marks);
  const std::string script =
      Script(root_ / "job" / "update_install",
             "#!/bin/sh\n"
             "mkdir '" +
                 (marks / "busy").string() + "' 2>/dev/null || echo overlap >> '" +
                 (marks / "overlaps").string() +
                 "'\n"
                 "sleep 2\n"
                 "rmdir '" +
                 (marks / "busy").string() + "'\n");
  auto refusedOrDone = [](const testing_process::Outcome& o) {
    return o.status == 0 || (o.status == 1 && o.err == kAnother);
  };

  // Started together.
  auto a = std::async(std::launch::async, [&] { return Run({"--local_install", script}); });
  auto b = std::async(std::launch::async, [&] { return Run({"--local_install", script}); });
  auto ra = a.get(), rb = b.get();
  EXPECT_TRUE(refusedOrDone(ra)) << ra.err;
  EXPECT_TRUE(refusedOrDone(rb)) << rb.err;
  EXPECT_TRUE(ra.status == 0 || rb.status == 0);

  // The release race, widened: the second pauses between its open and its lock.
  auto first = std::async(std::launch::async, [&] { return Run({"--local_install", script}); });
  for (int i = 0; i < 1000 && !fs::exists(marks / "busy"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(marks / "busy"));
  auto second = std::async(std::launch::async, [&] {
    return RunHooks({"--local_install", script}, {"UPDATER_TEST_LOCK_PAUSE_MS=3000"});
  });
  auto r1 = first.get();
  EXPECT_EQ(r1.status, 0) << r1.err;
  auto third = Run({"--local_install", script});
  EXPECT_EQ(third.status, 0) << third.err;
  // It found the file it locked removed, opened the new one and met the third there.
  auto r2 = second.get();
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(r2.err, kAnother);
  EXPECT_FALSE(fs::exists(marks / "overlaps")) << ReadFile(marks / "overlaps");
}

TEST_F(UpdaterE2ETest, CheckWithoutUpdateDownloadsNothing) {
  server_.SetReply("POST", "/tarsk/api/v1/update/update_check",
                   {200, R"({"flag":0,"need_update":0,"next_interval":1800})"});
  auto got = Run({"-c"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_THAT(LogText(), HasSubstr("UpdateCheck: No Need to Update"));
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_FALSE(fs::exists(LockFile()));
  auto checks = server_.RequestsTo("/tarsk/api/v1/update/update_check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(checks[0].body).value("app_version", ""), BUILD_VERSION);

  server_.SetReply("POST", "/tarsk/api/v1/update/update_check", {200, "not json"});
  got = Run({"--check_update"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "Error: invalid json\n");
  EXPECT_THAT(LogText(), HasSubstr("Failed to check or update agent"));
}

TEST_F(UpdaterE2ETest, CheckInstallsTheNewVersion) {
  fs::create_directories(root_ / "0.9.0.0");
  fs::create_directories(root_ / "9.9.9.8");
  std::string url = ServePackage(OwnElf(),
                                 "#!/bin/sh\n"
                                 "echo installing from \"$(basename \"$(dirname \"$0\")\")\"\n"
                                 "echo on-stderr >&2\n"
                                 "touch \"$(dirname \"$0\")/ran\"\n");
  server_.SetReply(
      "POST", "/tarsk/api/v1/update/update_check",
      {200, nlohmann::json{{"need_update", 1},
                           {"update_info",
                            {{"url", url}, {"md5", Md5Hex(package_)}, {"file_name", "x"}}}}
                .dump()});
  auto got = Run({"-c"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out + got.err, "");
  const fs::path installed = root_ / kNewVersion;
  EXPECT_TRUE(fs::exists(installed / "ran"));
  EXPECT_FALSE(fs::exists(root_ / "0.9.0.0")) << "older than this program";
  EXPECT_TRUE(fs::exists(root_ / "9.9.9.8"));
  EXPECT_TRUE(fs::exists(version_ / "morvex_pellon_update"));
  EXPECT_EQ(ReadFile(work_ / "morvex-pellon_9.9.9.9.zip"), package_) << "the download stays";
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("CheckUpdate:url=" + url));
  EXPECT_THAT(log, HasSubstr("Executing update script " + (installed / "update_install").string()));
  EXPECT_THAT(log, HasSubstr("installing from 9.9.9.9"));
  EXPECT_THAT(log, HasSubstr("on-stderr"));
  EXPECT_THAT(log, HasSubstr("Successfully update from " + url));
  EXPECT_FALSE(fs::exists(LockFile()));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(UpdaterE2ETest, ForcedUpdateFailures) {
  std::string good = ServePackage(OwnElf(), "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  std::string goodMd5 = Md5Hex(package_);
  std::string noElf = ServePackage("#!/bin/sh\n", "#!/bin/sh\n", "9.9.9.9_noelf.zip");
  std::string noElfMd5 = Md5Hex(package_);
  server_.SetReply("GET", "/pkg/nounderscore.zip", {200, package_});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"wrong md5",
       {"-f", "-u", good, "-m", "00112233445566778899aabbccddeeff"},
       "Error: Inconsistent MD5 checksum for morvex-pellon_9.9.9.9.zip: expecting "
       "00112233445566778899aabbccddeeff, actually " +
           goodMd5 + "\n"},
      {"no underscore",
       {"-f", "-u", server_.URL("/pkg/nounderscore.zip"), "-m", goodMd5},
       "Error: invalid url:" + server_.URL("/pkg/nounderscore.zip") + "\n"},
      {"not a version",
       {"-f", "-u", server_.URL("/pkg/..%2F_x.zip"), "-m", goodMd5},
       "Error: invalid url:"},
      {"not elf",
       {"-f", "--url", noElf, "--md5", noElfMd5},
       "Error: Invalid ELF-format executable"},
      {"status 404",
       {"-f", "--url", server_.URL("/pkg/1.2.3.4_missing.zip"), "--md5", "x"},
       "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.err, StartsWith(c.err));
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_FALSE(fs::exists(root_ / kNewVersion / "ran"));
    EXPECT_THAT(LogText(), HasSubstr("Failed to perform force updating"));
  }
  EXPECT_FALSE(fs::exists(work_ / "morvex-pellon_1.2.3.4.zip"));
  EXPECT_TRUE(fs::exists(LockFile())) << "left after status 1";

  auto got = Run({"-f", "-u", good, "-m", goodMd5});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(fs::exists(root_ / kNewVersion / "ran"));
  EXPECT_THAT(LogText(), HasSubstr("Force update: url=" + good + ", md5=" + goodMd5));
}

TEST_F(UpdaterE2ETest, StalledDownloadEndsAtTheIdleLimit) {
  server::Reply stalled(200, std::string(4096, 'z'));
  stalled.trickleInterval = std::chrono::seconds(20);
  stalled.trickleBytes = 100;
  server_.SetReply("GET", "/pkg/9.9.9.9_stall.zip", stalled);
  auto got = RunHooks({"-f", "-u", server_.URL("/pkg/9.9.9.9_stall.zip"), "-m", "x"},
                      {"UPDATER_TEST_IDLE_LIMIT_MS=1500"});
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err, StartsWith("Error: "));
  EXPECT_THAT(got.err, HasSubstr("nothing received for 1500 ms"));
  EXPECT_FALSE(fs::exists(work_ / "morvex-pellon_9.9.9.9.zip"));
}

TEST_F(UpdaterE2ETest, InstallScriptOutcomes) {
  struct Case {
    std::string body;
    int status;
    std::string reportType;  // empty: no report
  };
  const std::vector<Case> cases = {
      {"echo fine\nexit 0\n", 0, ""},
      {"echo three\nexit 3\n", 1,
       "AgentUpdateFailure:ExecuteUpdateScriptFailed:UnexpectedExitStatus"},
      {"exit 127\n", 1, "AgentUpdateFailure:ExecuteUpdateScriptFailed:FileNotExist"},
      {"kill -9 $$\n", 1, "AgentUpdateFailure:ExecuteUpdateScriptFailed:Killed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.ClearRequests();
    std::string script =
        Script(root_ / ("s" + std::to_string(n++)) / "update_install", "#!/bin/sh\n" + c.body);
    auto got = Run({"--local_install", script});
    EXPECT_EQ(got.status, c.status) << got.err;
    auto reports = Reports();
    if (c.reportType.empty()) {
      EXPECT_EQ(got.err, "");
      EXPECT_TRUE(reports.empty());
      continue;
    }
    EXPECT_THAT(got.err, StartsWith("Error: "));
    EXPECT_THAT(LogText(), HasSubstr("Failed to execute update script"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], c.reportType);
    auto info = nlohmann::json::parse(reports[0]["info"].get<std::string>());
    EXPECT_EQ(info["failureContext"]["updateScriptPath"], script);
    EXPECT_TRUE(info["updateInfo"].is_null());
  }
  EXPECT_THAT(LogText(), HasSubstr("Update script executed: fine"));
  EXPECT_THAT(LogText(), HasSubstr("Update script executed. err: exit status 3"));

  // A script that is not there.
  server_.ClearRequests();
  auto got = Run({"--local_install", (root_ / "none" / "update_install").string()});
  EXPECT_EQ(got.status, 1);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["type"], "AgentUpdateFailure:ExecuteUpdateScriptFailed:FileNotExist");
}

// The path is the file to run, whatever characters it holds; a script without an
// interpreter line runs through the shell.
TEST_F(UpdaterE2ETest, ScriptPathIsRunAsThatFile) {
  const fs::path dir = root_ / "a b'c\"$(touch x)";
  const fs::path out = root_ / "out";
  for (std::string firstLine : {"#!/bin/sh\n", ""}) {
    SCOPED_TRACE(firstLine);
    fs::remove(out);
    std::string script = Script(dir / "update $(touch y) `touch z`",
                                firstLine + "echo ran > '" + out.string() + "'\n");
    auto got = Run({"--local_install", script});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(ReadFile(out), "ran\n");
    for (const char* stray : {"x", "y", "z"}) {
      EXPECT_FALSE(fs::exists(work_ / stray));
      EXPECT_FALSE(fs::exists(fs::path(stray)));
    }
  }
  // A relative path is a path in the working directory, never a name searched for.
  Script(work_ / "update_install", "#!/bin/sh\necho here > '" + out.string() + "'\n");
  fs::remove(out);
  auto got = Run({"--local_install", "update_install"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(ReadFile(out), "here\n");
}

// Started with none of the standard streams (as the agent's hand-over may): what the run
// prints goes nowhere, never into the log or the lock file.
TEST_F(UpdaterE2ETest, NoStandardStreams) {
  std::string script =
      Script(root_ / "s" / "update_install", "#!/bin/sh\necho out\necho err >&2\nexit 3\n");
  for (std::string closing : {"<&- >&- 2>&-", ">&- 2>&-"}) {
    SCOPED_TRACE(closing);
    fs::remove_all(version_ / "log");
    fs::remove(LockFile());
    auto got = testing_process::RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" --local_install \"$1\" " + closing, Program(), script},
        RunEnv());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out + got.err, "");
    ASSERT_TRUE(fs::exists(LockFile()));
    EXPECT_EQ(ReadFile(LockFile()), "");
    std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(R"(Update script executed: out\nerr\n)"));
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_THAT(line, StartsWith("time=")) << log;
    }
  }
}

}  // namespace
}  // namespace morvex::update
