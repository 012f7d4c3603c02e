// Runs the built vyq-plugin-manager with "--exec --file" on package files made here, from a
// temporary install tree whose database the test reads and writes directly: the checks of a
// package and their exit codes, the install as a "local" plug-in, installed versions, removed
// records, and two runs of one new package at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zipfile_test_support.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/test_support.h"
#include "pluginmanager/test_support_e2e.h"

namespace {

namespace fs = std::filesystem;
namespace vpm = morvex::vyqpluginmanager;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Outcome = morvex::testing_process::Outcome;
using morvex::pluginmanager::testsupport::LocalArch;
using morvex::pluginmanager::testsupport::OtherArch;
using vpm::testsupport::MakeZip;
using vpm::testsupport::ZipEntry;

constexpr const char* kManager = PLUGIN_MANAGER_PATH;
constexpr const char* kReportPath = "/tarsk/api/v1/plugin/report_status";
constexpr const char* kMetricsPath = "/tarsk/api/metrics";

// The entry point of every test package: prints its arguments and directories.
constexpr const char* kRunScript =
    "#!/bin/sh\necho \"ran $* in=$PLUGIN_DIR pre=$PRE_PLUGIN_DIR\"\nexit 0\n";

struct Manifest {
  std::string name = "vyq-local";
  std::string version = "1.0";
  std::string type = "Once";
  std::string osType = "linux";
  std::string arch = "all";
  std::string runPath = "bin/run";
  std::string timeout = "30";

  std::string Json() const {
    return fmt::format(
        R"({{"name": "{}", "version": "{}", "pluginType": "{}", "osType": "{}", "arch": "{}",)"
        R"( "runPath": "{}", "timeout": "{}", "publisher": "test", "heartbeatInterval": 0}})",
        name, version, type, osType, arch, runPath, timeout);
  }
};

// A package: the manifest (as "config.json" unless configName says otherwise), the entry
// point "bin/run", a file "data/marker" and more.
std::string Package(const Manifest& m, std::vector<ZipEntry> more = {},
                    const std::string& configName = "config.json") {
  more.push_back({configName, m.Json()});
  more.push_back({"bin/run", kRunScript, 0100600});
  more.push_back({"data/marker", "marker"});
  return MakeZip(more);
}

class FromFileE2ETest : public morvex::pluginmanager::testsupport::InstallTree {
 protected:
  FromFileE2ETest() : InstallTree(kManager) {}

  void SetUp() override {
    InstallTree::SetUp();
    server_.SetReply("POST", kReportPath, {200, "{}"});
  }

  Outcome Exec(const std::string& package, std::vector<std::string> more = {},
               const std::function<void(pid_t)>& started = {}) {
    std::vector<std::string> args = {"--exec", "--file", package};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, started);
  }
  // Writes bytes as the package file name and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string path = (root_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string VersionDir(const std::string& name, const std::string& version) const {
    return (PluginDir() / name / version).string();
  }
  static std::string Ran(const std::string& dir, const std::string& pre,
                         const std::string& args = "") {
    return "ran " + args + " in=" + dir + " pre=" + pre + "\n";
  }
  vpm::KeyedPlugins Records() const {
    auto all = vpm::_findAllInstalledPlugins();
    EXPECT_TRUE(all) << all.error().Message();
    return all ? *all : vpm::KeyedPlugins{};
  }
  // The stored type: the number it was written as.
  static std::string StoredType(const vpm::PluginInfo& p) {
    return p.PluginType_.kind == morvex::jsonutil::Value::Kind::kNumber ? p.PluginType_.text
                                                                        : "not a number";
  }
};

TEST_F(FromFileE2ETest, PackagesThatDoNotFitAreRefusedWithTheirCodes) {
  const std::string arch = LocalArch();
  const std::string other = OtherArch();
  // A file outside the version directory that an escaping entry point would name.
  std::ofstream(root_ / "outside") << "#!/bin/sh\n";
  fs::permissions(root_ / "outside", fs::perms::owner_read | fs::perms::owner_write);

  auto with = [](auto change) {
    Manifest m;
    change(m);
    return Package(m);
  };
  struct Case {
    std::string what;
    std::string bytes;  // empty: no file at all
    int status;
    std::string line;  // the whole output, or its start when it ends in "..."
  };
  const std::string vdir = VersionDir("vyq-local", "1.0");
  const std::vector<Case> cases = {
      {"missing", "", 234, "ExecutePluginFromFile PACKAGE_NOT_FOUND: Package file not exist: @\n"},
      {"text", "only some text, no archive", 235,
       "ExecutePluginFromFile PACKAGE_FORMAT_ERR: Package file isn`t a zip file: @\n"},
      {"nomanifest", MakeZip({{"bin/run", kRunScript}}), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Manifest file config.json does not exist in @.\n"},
      {"submanifest", Package(Manifest{}, {}, "sub/config.json"), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Manifest file config.json does not exist in @.\n"},
      {"badjson", MakeZip({{"config.json", "{\"name\": "}}), 237,
       "ExecutePluginFromFile UNMARSHAL_ERR: Unmarshal config.json err, config.json is "
       "[{\"name\": ], err is [..."},
      {"hugemanifest", MakeZip({{"config.json", std::string((1 << 20) + 1, ' ')}}), 236,
       "ExecutePluginFromFile UNZIP_ERR: Unzip err, file is [@], target file is [config.json], "
       "err is [zip entry config.json is larger than 1048576 bytes]\n"},
      {"windows", with([](Manifest& m) { m.osType = "windows"; }), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Plugin ostype[windows] not suit for this "
       "system[linux]\n"},
      {"otherarch", with([&](Manifest& m) { m.arch = other; }), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Plugin arch[" + other +
           "] not suit for this system[" + arch + "]\n"},
      {"noentry", with([](Manifest& m) { m.runPath = "bin/none"; }), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Executable file not exist, " + vdir +
           "/bin/none.\n"},
      {"escaping", with([](Manifest& m) { m.runPath = "../../../outside"; }), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Executable path[../../../outside] is outside "
       "the plugin directory[" +
           vdir + "]\n"},
      {"dotdot", with([](Manifest& m) { m.name = ".."; }), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Plugin name[..] is not a single path "
       "component\n"},
      {"slashversion", with([](Manifest& m) { m.version = "1/../../x"; }), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: Plugin version[1/../../x] is not a single path "
       "component\n"},
      {"commander", with([](Manifest& m) { m.type = "Commander"; }), 238,
       "ExecutePluginFromFile PLUGIN_FORMAT_ERR: File qorv-commander.json not exist, " + vdir +
           "/qorv-commander.json.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        c.bytes.empty() ? (root_ / "none.zip").string() : Write(c.what + ".zip", c.bytes);
    Outcome o = Exec(path);
    EXPECT_EQ(o.status, c.status);
    std::string want = c.line;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, path);
    if (want.ends_with("...")) {
      EXPECT_THAT(o.out, StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(o.out, want);
    }
  }
  EXPECT_TRUE(Records().plugins.empty());
  EXPECT_EQ(fs::status(root_ / "outside").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(root_ / "plugin" / "x"));
  EXPECT_TRUE(server_.RequestsTo(kReportPath).empty());
  // Every run sent its metrics event, resource LocalFile, with the failure's code name.
  auto events = server_.RequestsTo(kMetricsPath);
  ASSERT_EQ(events.size(), cases.size());
  EXPECT_THAT(events[1].body, HasSubstr("LocalFile"));
  EXPECT_THAT(events[1].body, HasSubstr("PACKAGE_FORMAT_ERR"));
}

TEST_F(FromFileE2ETest, FittingPackagesInstallAsLocalPluginsAndRun) {
  struct Case {
    std::string name;
    std::string osType;
    std::string arch;
    std::string type = "Once";
    std::string configName = "config.json";
  };
  const std::vector<Case> cases = {
      {"p-linux", "Linux", "ALL"},
      {"p-empty", "", ""},
      {"p-both", "both", LocalArch()},
      {"p-dot", "linux", "all", "Persist", "./config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.name = c.name;
    m.osType = c.osType;
    m.arch = c.arch;
    m.type = c.type;
    m.timeout = "not a number";
    const std::string path = Write(c.name + ".zip", Package(m, {}, c.configName));
    Outcome o = Exec(path, {"-p", "a,b"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out,
              "Plugin[" + c.name + "] installed!\n" + Ran(VersionDir(c.name, "1.0"), "", "a b"));
  }
  auto records = Records();
  ASSERT_EQ(records.plugins.size(), cases.size());
  const vpm::PluginInfo& persist = records.plugins[3];
  EXPECT_EQ(persist.PluginID, "local_p-dot_1.0");
  EXPECT_EQ(persist.Url, "local");
  EXPECT_EQ(persist.Md5, *morvex::util::ComputeMd5((root_ / "p-dot.zip").string()));
  EXPECT_EQ(persist.Timeout, "60");
  EXPECT_EQ(persist.HeartbeatInterval, 60);
  EXPECT_EQ(persist.Publisher, "test");
  EXPECT_EQ(StoredType(persist), "1");
  EXPECT_EQ(StoredType(records.plugins[0]), "0");
  EXPECT_EQ(fs::status(VersionDir("p-dot", "1.0") + "/bin/run").permissions() & fs::perms::all,
            fs::perms(0744));
  // Every run reports: the Once plug-ins as installed, the persistent one after "--status".
  auto reports = server_.RequestsTo(kReportPath);
  ASSERT_EQ(reports.size(), cases.size());
  EXPECT_THAT(reports[0].body, HasSubstr("ONCE_INSTALLED"));
  EXPECT_THAT(reports[3].body, HasSubstr("PERSIST_RUNNING"));
  auto events = server_.RequestsTo(kMetricsPath);
  ASSERT_EQ(events.size(), cases.size());
  EXPECT_THAT(events[3].body, HasSubstr("LocalFile"));
  EXPECT_THAT(events[3].body, HasSubstr("p-dot"));
  EXPECT_THAT(events[3].body, HasSubstr("Persist"));
}

TEST_F(FromFileE2ETest, CommanderTakesItsDescriptor) {
  Manifest m;
  m.type = "Commander";
  const std::string descriptor = R"({"pidFile": "/run/c.pid", "endpointType": "unix"})";
  Outcome bad = Exec(Write("bad.zip", Package(m, {{"qorv-commander.json", "{oops"}})));
  EXPECT_EQ(bad.status, 237);
  EXPECT_THAT(bad.out,
              StartsWith("ExecutePluginFromFile UNMARSHAL_ERR: Unmarshal "
                         "qorv-commander.json err, qorv-commander.json is [{oops], err is ["));
  const std::string path = Write("good.zip", Package(m, {{"qorv-commander.json", descriptor}}));
  Outcome good = Exec(path, {"--verbose"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_THAT(good.out, StartsWith("Execute plugin from file:  " + path + "\n"));
  auto records = Records();
  ASSERT_EQ(records.plugins.size(), 1u);
  EXPECT_EQ(records.plugins[0].CommanderInfo.PidFile, "/run/c.pid");
  EXPECT_EQ(StoredType(records.plugins[0]), "2");
}

TEST_F(FromFileE2ETest, InstalledVersionsAreReusedOrReplaced) {
  Manifest m;
  m.version = "2.0";
  const std::string v2 = Write("v2.zip", Package(m));
  Outcome first = Exec(v2);
  ASSERT_EQ(first.status, 0) << first.out;

  // The same package again: nothing extracted, the record unchanged.
  fs::remove(VersionDir(m.name, "2.0") + "/data/marker");
  Outcome again = Exec(v2);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "[vyq-local 2.0] has installed, this package version[2.0] is not newer, still "
            "install...\nPlugin[vyq-local] installed!\n" +
                Ran(VersionDir(m.name, "2.0"), ""));
  EXPECT_FALSE(fs::exists(VersionDir(m.name, "2.0") + "/data/marker"));
  auto records = Records();
  ASSERT_EQ(records.plugins.size(), 1u);
  const int64_t key = records.keys[0];

  // A lower version replaces the record under its key, keeping its id and, for a timeout
  // that is no number, its timeout; the older version's directory is handed over.
  m.version = "1.5";
  m.timeout = "soon";
  Outcome lower = Exec(Write("v15.zip", Package(m)));
  EXPECT_EQ(lower.status, 0);
  EXPECT_EQ(lower.out,
            "[vyq-local 2.0] has installed, this package version[1.5] is not newer, still "
            "install...\nPlugin[vyq-local] installed!\n" +
                Ran(VersionDir(m.name, "1.5"), VersionDir(m.name, "2.0")));
  records = Records();
  ASSERT_EQ(records.plugins.size(), 1u);
  EXPECT_EQ(records.keys[0], key);
  EXPECT_EQ(records.plugins[0].Version, "1.5");
  EXPECT_EQ(records.plugins[0].PluginID, "local_vyq-local_2.0");
  EXPECT_EQ(records.plugins[0].Timeout, "30");
  EXPECT_TRUE(fs::exists(VersionDir(m.name, "2.0") + "/bin/run"));

  m.version = "1.10";
  m.timeout = "30";
  Outcome higher = Exec(Write("v110.zip", Package(m)));
  EXPECT_EQ(higher.status, 0);
  EXPECT_THAT(higher.out, StartsWith("[vyq-local 1.5] has installed, this package "
                                     "version[1.10] is newer, keep install...\n"));
  EXPECT_EQ(server_.RequestsTo(kReportPath).size(), 4u);
}

TEST_F(FromFileE2ETest, ARemovedRecordMakesWayForANewKey) {
  vpm::PluginInfo removed;
  removed.Name = "vyq-local";
  removed.Version = "0.9";
  removed.IsRemoved = true;
  ASSERT_TRUE(vpm::insertNewInstalledPlugin(removed));
  vpm::PluginInfo other;
  other.Name = "other";
  other.Version = "1";
  ASSERT_TRUE(vpm::insertNewInstalledPlugin(other));

  // The longest fetch time-out bounds nothing rather than wrapping into the past.
  Outcome o = Exec(Write("p.zip", Package(Manifest{})), {"--fetchTimeout", "9223372036854775807"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Plugin[vyq-local] installed!\n" + Ran(VersionDir("vyq-local", "1.0"), ""));
  auto records = Records();
  ASSERT_EQ(records.plugins.size(), 2u);
  EXPECT_EQ(records.keys[0], 2);
  EXPECT_EQ(records.keys[1], 3);
  EXPECT_EQ(records.plugins[1].Name, "vyq-local");
  EXPECT_EQ(records.plugins[1].PluginID, "local_vyq-local_1.0");
  EXPECT_FALSE(records.plugins[1].IsRemoved);
}

// A package of the manifest, the entry point and an entry "data/big" of that many zeros.
std::string BigPackage(const std::string& path, uint64_t zeros) {
  EXPECT_TRUE(morvex::zipfile::testsupport::WriteHandZip(
      path, {{.name = "config.json", .data = Manifest{}.Json()},
             {.name = "bin/run", .data = kRunScript, .mode = 0100700},
             {.name = "data/big", .zeros = zeros}}));
  return path;
}

// The fetch time-out bounds the copy of one entry too: the run fails with the unzip error
// and leaves no part of the entry. (The entry goes into a FIFO read here, so that it costs no
// disk.)
TEST_F(FromFileE2ETest, TheFetchTimeOutEndsTheCopyOfALargeEntry) {
  constexpr uint64_t kBig = uint64_t{4095} << 20;
  const std::string package = BigPackage((root_ / "big.zip").string(), kBig);
  const std::string dir = VersionDir("vyq-local", "1.0");
  fs::create_directories(dir + "/data");
  ASSERT_EQ(::mkfifo((dir + "/data/big").c_str(), 0644), 0);
  auto run = std::async(std::launch::async, [&] { return Exec(package, {"--fetchTimeout", "1"}); });
  const auto copied = morvex::zipfile::testsupport::DrainFifo(dir + "/data/big");
  Outcome o = run.get();
  EXPECT_EQ(o.status, 236);
  EXPECT_EQ(o.out, "ExecutePluginFromFile UNZIP_ERR: Unzip err, file is [" + package +
                       "], target dir is [" + dir + "], err is [context deadline exceeded]\n");
  ASSERT_TRUE(copied);
  EXPECT_LT(*copied, kBig);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/data/big")));
  EXPECT_TRUE(Records().plugins.empty());
  EXPECT_THAT(server_.RequestsTo(kReportPath), ::testing::IsEmpty());
}

// A package larger than the file system left: the entry that did not fit is removed, so the
// disk is not left full.
TEST_F(FromFileE2ETest, APackageThatFillsTheDiskLeavesNoPartialEntry) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root and unshare(1) to mount a small file system";
  }
  const std::string package = BigPackage((root_ / "big.zip").string(), uint64_t{64} << 20);
  const fs::path mount = PluginDir() / "vyq-local";
  fs::create_directories(mount);
  // In a mount namespace of its own: a 2 MiB file system where the package goes, the run,
  // then what is left on it.
  const std::string script =
      "mount -t tmpfs -o size=2m tmpfs \"$1\" || { echo no-mount; exit 0; }\n"
      "d=$1; shift; \"$@\"; echo \"status=$?\"; find \"$d\" -type f | sort\n";
  Outcome o = morvex::testing_process::RunProgram(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", mount.string(), Program(),
       "-e", "-F", package},
      Env());
  if (o.out.find("no-mount") != std::string::npos) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << o.err;
  }
  const std::string dir = VersionDir("vyq-local", "1.0");
  EXPECT_THAT(o.out, StartsWith("ExecutePluginFromFile UNZIP_ERR.NoSpaceLeftOnDevice: Unzip err"));
  // What the file system holds afterwards: the entries before the one that did not fit.
  const size_t status = o.out.find("status=");
  ASSERT_NE(status, std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(status), "status=236\n" + dir + "/bin/run\n" + dir + "/config.json\n");
}

// Whether the process holds a descriptor of path open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// Two runs of one new package at once: the first one's extraction is held at a FIFO that
// stands where an entry goes (it holds the version lock meanwhile) until the second run has
// read the database and opened the version lock file, so the second has to wait for the first.
class TwoRunsE2ETest : public FromFileE2ETest {
 protected:
  static constexpr size_t kHeldBytes = 256 * 1024;  // more than a pipe holds

  // Starts both runs of the version of m; returns once the second waits.
  void StartBoth(const Manifest& m) {
    package_ = Write("held.zip", Package(m, {{"data/fifo", std::string(kHeldBytes, 'f')}}));
    fifo_ = VersionDir(m.name, m.version) + "/data/fifo";
    fs::create_directories(fs::path(fifo_).parent_path());
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0644), 0);
    a_ = std::thread([&] { first_ = Exec(package_, {}, [&](pid_t pid) { firstPid_ = pid; }); });
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the installer
    ASSERT_GE(reader_, 0);
    b_ = std::thread([&] { second_ = Exec(package_, {}, [&](pid_t pid) { secondPid_ = pid; }); });
    const std::string versionLock =
        (root_ / "cache" / "plugin-manager" / (m.name + ".v" + m.version + ".lock")).string();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(secondPid_ != 0 && HoldsOpen(secondPid_, versionLock)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(secondPid_ != 0 && HoldsOpen(secondPid_, versionLock));
  }
  // Lets the installer go on; returns what it wrote into the FIFO.
  std::string Release() {
    std::string drained;
    char buf[65536];
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) {
      drained.append(buf, static_cast<size_t>(n));
    }
    return drained;
  }
  void TearDown() override {
    if (reader_ >= 0) {
      Release();  // an installer still held goes on
      ::close(reader_);
    }
    if (a_.joinable()) a_.join();
    if (b_.joinable()) b_.join();
    FromFileE2ETest::TearDown();
  }

  std::string package_, fifo_;
  int reader_ = -1;
  std::thread a_, b_;
  Outcome first_, second_;
  std::atomic<pid_t> firstPid_{0}, secondPid_{0};
};

TEST_F(TwoRunsE2ETest, OneInstallsTheOtherWaitsAndRunsIt) {
  Manifest m;
  ASSERT_EQ(Exec(Write("v1.zip", Package(m))).status, 0);
  m.version = "2.0";
  ASSERT_NO_FATAL_FAILURE(StartBoth(m));
  EXPECT_EQ(Release(), std::string(kHeldBytes, 'f'));
  a_.join();
  // Nothing may extract again (the FIFO would be written anew as a file).
  fs::remove(fifo_);
  b_.join();

  const std::string newer =
      "[vyq-local 1.0] has installed, this package version[2.0] is newer, keep install...\n"
      "Plugin[vyq-local] installed!\n" +
      Ran(VersionDir(m.name, "2.0"), VersionDir(m.name, "1.0"));
  EXPECT_EQ(first_.status, 0);
  EXPECT_EQ(first_.out, newer);
  EXPECT_EQ(second_.status, 0);
  EXPECT_EQ(second_.out, newer);
  EXPECT_FALSE(fs::exists(fifo_));
  auto records = Records();
  ASSERT_EQ(records.plugins.size(), 1u);
  EXPECT_EQ(records.plugins[0].Version, "2.0");
}

TEST_F(TwoRunsE2ETest, AWaiterWhoseInstallerFailsFindsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartBoth(Manifest{}));
  ASSERT_EQ(::kill(firstPid_, SIGKILL), 0);
  a_.join();
  b_.join();
  EXPECT_EQ(first_.status, 128 + SIGKILL);
  EXPECT_EQ(second_.status, 234);
  EXPECT_EQ(second_.out,
            "ExecutePluginFromFile PACKAGE_NOT_FOUND: Could not found local package [vyq-local]\n");
  EXPECT_TRUE(Records().plugins.empty());
}

}  // namespace
