// End-to-end: the real installer, copied into a temporary tree, run as a child process
// against the fake server (server host discovery, the repository query, package downloads)
// and the fake metadata service, in a private mount namespace with its own /var/tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/spawn.h"
#include "package_installer/e2e_test_support.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

// The whole test process gets a mount namespace of its own with a private /var/tmp, before
// any thread starts; the installers it runs inherit it.
bool& Isolated() {
  static bool isolated = false;
  return isolated;
}

class PrivateVarTmp : public ::testing::Environment {
 public:
  void SetUp() override { Isolated() = MakePrivateVarTmp(); }
};
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateVarTmp);

// "YYYY-MM-DD HH:MM:SS" anywhere in text becomes "<date>".
std::string MaskDates(std::string text) {
  const std::string mask = "dddd-dd-dd dd:dd:dd";
  for (std::size_t i = 0; i + mask.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < mask.size() && match; ++k) {
      char c = text[i + k];
      match = mask[k] == 'd' ? (c >= '0' && c <= '9') : c == mask[k];
    }
    if (match) text.replace(i, mask.size(), "<date>");
  }
  return text;
}

class InstallerE2ETest : public ::testing::Test, protected InstallerSite {
 protected:
  InstallerE2ETest() : InstallerSite(MORVEX_INSTALLER_PATH) {}
  void SetUp() override {
    if (!Isolated()) GTEST_SKIP() << "needs root and a private mount namespace";
  }
  void TearDown() override {
    if (Isolated()) ::unlink(kLockFile);
  }
};

std::string Body(const std::string& name, const std::string& version = "",
                 const std::string& arch = "") {
  auto text = [](const std::string& t) { return t.empty() ? "null" : "\"" + t + "\""; };
  return "{\"arch\": " + text(arch) + ", \"os\": \"linux\", \"package_name\": " + text(name) +
         ", \"package_version\": " + text(version) + "}";
}

const std::string kSteps = "Downloading...\nCheck MD5\nUnzip\nInstalling...\n";
std::string Installed(const std::string& name, const std::string& version) {
  return kSteps + "install " + name + " " + version + "\nInstallation success\n";
}
const std::string kHeader = "package_id\tname\tversion\tarch\tpublisher\n";

Pkg P(std::string id, std::string name, std::string version, std::string arch = "x64") {
  Pkg p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.version = std::move(version);
  p.arch = std::move(arch);
  return p;
}
Pkg With(Pkg p, const std::function<void(Pkg&)>& change) {
  change(p);
  return p;
}

struct Case {
  std::string name;
  std::vector<Pkg> repo;
  std::vector<std::vector<std::string>> before;  // earlier runs (records to start from)
  std::vector<std::string> args;
  std::optional<std::string> input;
  bool i686 = false;
  int status = 0;
  std::string out;                  // standard output, install dates masked
  std::vector<std::string> bodies;  // the repository queries of the run
  std::vector<std::string> rows;    // the records afterwards
  std::string witness;              // what the scripts left, all runs
  std::string err = "";             // standard error when not empty
};

const std::string kHelp =
    "Usage: morvex_installer [options]\n\n"
    "Morvex package installer: lists, installs, uninstalls and updates software\n"
    "packages of the repository.\n\n"
    "Options:\n"
    "  -h, --help            show this help message and exit\n"
    "  -v, --version         show version and exit\n"
    "  -l, --list            list all packages\n"
    "  -o, --local           list all installed packages\n"
    "  -a, --latest          list all packages which have new version\n"
    "  -i INSTALL, --install=INSTALL\n"
    "                        install package\n"
    "  -u UNINSTALL, --uninstall=UNINSTALL\n"
    "                        uninstall package\n"
    "  -d UPDATE, --update=UPDATE\n"
    "                        update package\n"
    "  -p PACKAGE, --package=PACKAGE\n"
    "  -e PACKAGE_VERSION, --package_version=PACKAGE_VERSION\n"
    "  -r ARCH, --arch=ARCH  \n";

std::string Usage(const std::string& message) {
  return "Usage: morvex_installer [options]\n\nmorvex_installer: error: " + message + "\n";
}

TEST_F(InstallerE2ETest, ModesTable) {
  const Pkg foo10 = P("1", "foo", "1.0");
  const Pkg foo12 = P("2", "foo", "1.2");
  const Pkg foo15x86 = P("3", "foo", "1.5", "x86");
  const Pkg bar = P("7", "bar", "0.1");
  // 60 lines of 181 bytes, then the marker: the cut comes first.
  const std::string line(180, 'x');
  const std::string markerPastCut = "i=0; while [ $i -lt 60 ]; do echo " + line +
                                    "; i=$((i+1)); done\necho Installation success\n";
  const std::vector<Case> cases = {
      {"list all",
       {foo10, bar},
       {},
       {"-l"},
       {},
       false,
       0,
       kHeader + "1\tfoo\t1.0\tx64\tpub\n7\tbar\t0.1\tx64\tpub\n",
       {Body("")},
       {},
       ""},
      {"list by name (long prefix --pack is no clash with the exact --package)",
       {foo10, bar},
       {},
       {"-l", "--package", "bar"},
       {},
       false,
       0,
       kHeader + "7\tbar\t0.1\tx64\tpub\n",
       {Body("bar")},
       {},
       ""},
      {"list, empty repository",
       {},
       {},
       {"--li"},
       {},
       false,
       0,
       "There is no package in the software repository.\n",
       {Body("")},
       {},
       ""},
      {"list, no such name",
       {foo10},
       {},
       {"-lp", "zz"},
       {},
       false,
       0,
       "There is no package named zz in the software repository\n",
       {Body("zz")},
       {},
       ""},
      {"local, nothing installed",
       {foo10},
       {},
       {"-o"},
       {},
       false,
       0,
       "There is no package in the local\n",
       {},
       {},
       ""},
      {"local after an install",
       {foo10, bar},
       {{"-i", "foo"}, {"-i", "bar"}},
       {"-o", "-p", "o"},
       {},
       false,
       0,
       "package_id\tname\tversion\tarch\tpublisher\tinstall date\n1\tfoo\t1.0\tx64\tpub\t<date>\n",
       {},
       {"1|foo|1.0|x64", "7|bar|0.1|x64"},
       "install-foo-1.0\ninstall-bar-0.1\n"},
      {"latest: a newer version",
       {foo10, foo12},
       {{"-i", "foo", "-e", "1.0"}},
       {"-a"},
       {},
       false,
       0,
       "name\tversion\tnewversion\tarch\tpublisher\nfoo\t1.0\t1.2\tx64\tpub\n",
       {Body("foo")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"latest: nothing newer prints nothing",
       {foo10, foo15x86},
       {{"-i", "foo", "-e", "1.0"}},
       {"-a"},
       {},
       false,
       0,
       "",
       {Body("foo")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"install by name on amd64: the newest x64",
       {foo10, foo12, foo15x86},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.2\n" + Installed("foo", "1.2"),
       {Body("foo")},
       {"2|foo|1.2|x64"},
       "install-foo-1.2\n"},
      {"install by name as i686: the x86 one",
       {foo10, foo12, foo15x86},
       {},
       {"-i", "foo"},
       {},
       true,
       0,
       "The latest version of foo in the software repository is 1.5\n" + Installed("foo", "1.5"),
       {Body("foo")},
       {"3|foo|1.5|x86"},
       "install-foo-1.5\n"},
      {"install by name again installs again",
       {foo10},
       {{"-i", "foo"}},
       {"--inst", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\n" + Installed("foo", "1.0"),
       {Body("foo")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\ninstall-foo-1.0\n"},
      {"install with a version (the architecture sent)",
       {foo10, foo12},
       {},
       {"-i", "foo", "-e", "1.0", "-r", "x64"},
       {},
       false,
       0,
       Installed("foo", "1.0"),
       {Body("foo", "1.0", "x64")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"install with a version, recorded",
       {foo10},
       {{"-i", "foo"}},
       {"-i", "foo", "-e", "1.0"},
       {},
       false,
       0,
       "name\tversion\tpublisher\tinstall data\nfoo\t1.0\tpub\t<date>\nThis package is already "
       "exist.\n",
       {Body("foo", "1.0")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"install with a version, none",
       {foo10},
       {},
       {"-i", "foo", "-e", "9"},
       {},
       false,
       0,
       "There is no such package.\n",
       {Body("foo", "9")},
       {},
       ""},
      {"prompt: a wrong id, then a right one",
       {foo15x86},
       {},
       {"-i", "foo"},
       std::string("zz 3\n"),
       false,
       0,
       kHeader +
           "3\tfoo\t1.5\tx86\tpub\nPlease input the package_id you want to install.\n"
           "The package_id you input is zz.\nThe package_id you input is not exist.\n"
           "Please input the package_id you want to install.\n"
           "The package_id you input is 3.\nThe package you want to install is foo.\n" +
           Installed("foo", "1.5"),
       {Body("foo")},
       {"3|foo|1.5|x86"},
       "install-foo-1.5\n"},
      {"prompt: the end of input ends the mode",
       {foo15x86},
       {},
       {"-i", "foo"},
       std::string(""),
       false,
       0,
       kHeader + "3\tfoo\t1.5\tx86\tpub\nPlease input the package_id you want to install.\n",
       {Body("foo")},
       {},
       ""},
      {"download 404",
       {With(foo10,
             [](Pkg& p) {
               p.served = false;
               p.file = "gone-1.0.zip";
             })},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\nDownloading...\n"
       "Download this package failed, please try again later.\n",
       {Body("foo")},
       {},
       ""},
      {"wrong digest",
       {With(foo10, [](Pkg& p) { p.md5 = "0123456789abcdef0123456789abcdef"; })},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\nDownloading...\nCheck "
       "MD5\nCheck file md5 failed.\n",
       {Body("foo")},
       {},
       ""},
      {"digest in capitals",
       {With(foo10, [](Pkg& p) { p.md5 = "UPPER"; })},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\n" + Installed("foo", "1.0"),
       {Body("foo")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"an archive named packageinfo.db",
       {bar, With(foo10, [](Pkg& p) { p.file = "packageinfo.db"; })},
       {{"-i", "bar"}},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\nDownloading...\n"
       "Download this package failed, please try again later.\n",
       {Body("foo")},
       {"7|bar|0.1|x64"},
       "install-bar-0.1\n"},
      {"an entry packageinfo.db at the top of the archive",
       {bar, With(foo10,
                  [](Pkg& p) {
                    p.extra = {{"packageinfo.db", "not a database"}};
                  })},
       {{"-i", "bar"}},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\nDownloading...\nCheck "
       "MD5\nUnzip\nUnzip this package failed, please try again later.\n",
       {Body("foo")},
       {"7|bar|0.1|x64"},
       "install-bar-0.1\n"},
      {"an entry beside the database, or below a directory named like one",
       {bar,
        With(foo10,
             [](Pkg& p) {
               p.extra = {{"./packageinfo.db-journal", "x"}, {"packageinfo.db-wal/x", "x"}};
             }),
        With(foo12,
             [](Pkg& p) {
               p.extra = {{"packageinfo.db-wal/x", "x"}};
             })},
       {{"-i", "bar"}, {"-i", "foo", "-e", "1.0"}},
       {"-i", "foo", "-e", "1.2"},
       {},
       false,
       0,
       "Downloading...\nCheck MD5\nUnzip\nUnzip this package failed, please try again later.\n",
       {Body("foo", "1.2")},
       {"7|bar|0.1|x64"},
       "install-bar-0.1\n"},
      {"a .. entry",
       {With(foo10,
             [](Pkg& p) {
               p.extra = {{"../evil", "x"}};
             })},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\nDownloading...\nCheck "
       "MD5\nUnzip\nUnzip this package failed, please try again later.\n",
       {Body("foo")},
       {},
       ""},
      {"no marker",
       {With(foo10, [](Pkg& p) { p.install = "echo hello\n"; })},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\n" + kSteps +
           "Installation failed.\nhello\n\n",
       {Body("foo")},
       {},
       ""},
      {"marker with exit 1",
       {With(foo10, [](Pkg& p) { p.install = "echo xInstallation successx\nexit 1\n"; })},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "The latest version of foo in the software repository is 1.0\n" + kSteps +
           "xInstallation successx\n",
       {Body("foo")},
       {"1|foo|1.0|x64"},
       ""},
      {"marker past the cut",
       {With(foo10, [&](Pkg& p) { p.install = markerPastCut; })},
       {},
       {"-i", "foo"},
       {},
       false,
       0,
       "<cut>",
       {Body("foo")},
       {},
       ""},
      {"update: a newer version of another id",
       {foo10, foo12},
       {{"-i", "foo", "-e", "1.0"}},
       {"-d", "foo"},
       {},
       false,
       0,
       "The latest version of foo is 1.2\n" + Installed("foo", "1.2"),
       {Body("foo")},
       {"2|foo|1.2|x64"},
       "install-foo-1.0\ninstall-foo-1.2\n"},
      {"update: the same id keeps its record",
       {foo10, P("01", "foo", "1.3")},
       {{"-i", "foo", "-e", "1.0"}},
       {"-d", "foo"},
       {},
       false,
       0,
       "The latest version of foo is 1.3\n" + Installed("foo", "1.3"),
       {Body("foo")},
       {"1|foo|1.3|x64"},
       "install-foo-1.0\ninstall-foo-1.3\n"},
      {"update: a failing install keeps the record",
       {foo10, With(foo12, [](Pkg& p) { p.install = "echo no\n"; })},
       {{"-i", "foo", "-e", "1.0"}},
       {"-d", "foo"},
       {},
       false,
       0,
       "The latest version of foo is 1.2\n" + kSteps + "Installation failed.\nno\n\n",
       {Body("foo")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"update: already the latest",
       {foo10},
       {{"-i", "foo"}},
       {"-d", "foo"},
       {},
       false,
       0,
       "The package is latest. There is no need to update.\n",
       {Body("foo")},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"uninstall",
       {foo10, bar},
       {{"-i", "foo"}, {"-i", "bar"}},
       {"-u", "bar"},
       {},
       false,
       0,
       "Uninstalling...\nuninstall bar\nUninstallation success\n",
       {},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\ninstall-bar-0.1\nuninstall-bar\n"},
      {"uninstall, no such record",
       {foo10},
       {{"-i", "foo"}},
       {"-u", "fo"},
       {},
       false,
       0,
       "There is no package named fo in the local\n",
       {},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"empty names match no record and no package",
       {foo10},
       {{"-i", "foo"}},
       {"-u", "", "-d", ""},
       {},
       false,
       0,
       "There is no package named  in the local\n",
       {},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"update with an empty name",
       {foo10},
       {{"-i", "foo"}},
       {"-d", ""},
       {},
       false,
       0,
       "There is no package named  in the local\n",
       {},
       {"1|foo|1.0|x64"},
       "install-foo-1.0\n"},
      {"install of an empty name with a version",
       {foo10},
       {},
       {"-i", "", "-e", "1.0"},
       {},
       false,
       0,
       "There is no such package.\n",
       {},
       {},
       ""},
      {"the first mode wins",
       {foo10},
       {},
       {"-i", "foo", "-l"},
       {},
       false,
       0,
       kHeader + "1\tfoo\t1.0\tx64\tpub\n",
       {Body("")},
       {},
       ""},
      {"version", {}, {}, {"-v"}, {}, false, 0, "1.0.2.580\n", {}, {}, ""},
      {"no options: the help", {}, {}, {}, {}, false, 0, kHelp, {}, {}, ""},
      {"-h", {}, {}, {"-o", "--help", "-x"}, {}, false, 0, kHelp, {}, {}, ""},
      {"unknown short option",
       {},
       {},
       {"-ox"},
       {},
       false,
       2,
       "",
       {},
       {},
       "",
       Usage("no such option: -x")},
      {"unknown long option",
       {},
       {},
       {"--lists"},
       {},
       false,
       2,
       "",
       {},
       {},
       "",
       Usage("no such option: --lists")},
      {"ambiguous prefix",
       {},
       {},
       {"--l"},
       {},
       false,
       2,
       "",
       {},
       {},
       "",
       Usage("ambiguous option: --l (--latest, --list, --local)")},
      {"ambiguous prefix --pack",
       {},
       {},
       {"--pack=x", "-l"},
       {},
       false,
       2,
       "",
       {},
       {},
       "",
       Usage("ambiguous option: --pack (--package, --package_version)")},
      {"missing value",
       {},
       {},
       {"-l", "-i"},
       {},
       false,
       2,
       "",
       {},
       {},
       "",
       Usage("-i option requires an argument")},
      {"a flag given a value",
       {},
       {},
       {"--list=1"},
       {},
       false,
       2,
       "",
       {},
       {},
       "",
       Usage("--list option does not take a value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_ / "xdg");
    SetRepository(c.repo);
    for (const auto& args : c.before) {
      auto earlier = RunInstaller(args);
      ASSERT_EQ(earlier.status, 0) << earlier.out;
    }
    server_.ClearRequests();
    auto outcome = RunInstaller(c.args, c.input, c.i686);
    EXPECT_EQ(outcome.status, c.status);
    if (c.out == "<cut>") {
      // Cut before the piece that would reach 10,240 bytes: 56 lines (10,136 bytes) kept.
      std::string kept;
      for (int i = 0; i < 56; ++i) kept += line + "\n";
      EXPECT_EQ(outcome.out, "The latest version of foo in the software repository is 1.0\n" +
                                 kSteps + "Installation failed.\n" + kept + "\n");
    } else {
      EXPECT_EQ(MaskDates(outcome.out), c.out);
    }
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(Bodies(), c.bodies);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Witness(), c.witness);
  }
}

// The archive goes once installed; the package directory stays after an uninstall.
TEST_F(InstallerE2ETest, ArchiveDeletedOnlyAfterSuccess) {
  SetRepository(
      {P("1", "foo", "1.0"), With(P("2", "bad", "1.0"), [](Pkg& p) { p.install = "exit 0\n"; })});
  ASSERT_EQ(RunInstaller({"-i", "foo"}).status, 0);
  EXPECT_FALSE(Exists(dataDir_ + "/foo-1.0.zip"));
  EXPECT_TRUE(Exists(dataDir_ + "/foo-1.0/install.sh"));
  ASSERT_EQ(RunInstaller({"-i", "bad"}).status, 0);
  EXPECT_TRUE(Exists(dataDir_ + "/bad-1.0.zip"));
  ASSERT_EQ(RunInstaller({"-u", "foo"}).status, 0);
  EXPECT_TRUE(Exists(dataDir_ + "/foo-1.0/install.sh"));
  EXPECT_FALSE(Exists(tree_ / "xdg/data/Morvex/evil"));
}

// A database file that is not a database, or a damaged one, ends every run with 255 before
// anything is listed, installed or run, as one that cannot be opened does; the file stays.
TEST_F(InstallerE2ETest, ADatabaseThatCannotBeReadEndsTheRunWith255) {
  SetRepository({P("1", "foo", "1.0"), P("7", "bar", "0.1")});
  ASSERT_EQ(RunInstaller({"-i", "foo"}).status, 0);
  ASSERT_EQ(RunInstaller({"-i", "bar"}).status, 0);
  const std::string db = dataDir_ + "/packageinfo.db";
  const std::string whole = ReadText(db);
  ASSERT_GT(whole.size(), 8192u);
  const std::string log = tree_ / "e/log/morvex_installer.log";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cut after its first page", whole.substr(0, 4096)},
      {"cut inside its header", whole.substr(0, 60)},
      {"overwritten", std::string(whole.size(), 'x')},
  };
  for (const auto& [what, bytes] : files) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o"}, {"-i", "foo"}, {"-u", "bar"}}) {
      SCOPED_TRACE(what + " " + args[0]);
      WriteText(db, bytes);
      const std::size_t logged = ReadText(log).size();
      auto outcome = RunInstaller(args);
      EXPECT_EQ(outcome.status, 255);
      EXPECT_EQ(outcome.out, "");
      EXPECT_NE(ReadText(log).find("Can't open database: ", logged), std::string::npos);
      EXPECT_EQ(ReadText(db), bytes);
    }
  }
  EXPECT_EQ(Witness(), "install-foo-1.0\ninstall-bar-0.1\n");
}

// Scripts that reported success while the database cannot be written (its file mounted
// read-only): the run says the change was not recorded.
TEST_F(InstallerE2ETest, ARecordThatCannotBeWrittenIsNoSuccess) {
  SetRepository({P("1", "foo", "1.0"), P("7", "bar", "0.1")});
  ASSERT_EQ(RunInstaller({"-i", "bar"}).status, 0);
  const std::string db = dataDir_ + "/packageinfo.db";
  ASSERT_EQ(::mount(db.c_str(), db.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, db.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto install = RunInstaller({"-i", "foo"});
  auto uninstall = RunInstaller({"-u", "bar"});
  ::umount(db.c_str());
  EXPECT_EQ(install.out,
            "The latest version of foo in the software repository is 1.0\n" +
                Installed("foo", "1.0") +
                "Installation failed: the package could not be recorded in the local database.\n");
  EXPECT_EQ(uninstall.out,
            "Uninstalling...\nuninstall bar\nUninstallation success\nUninstallation failed: the "
            "package record could not be removed from the local database.\n");
  EXPECT_EQ(Rows(), std::vector<std::string>{"7|bar|0.1|x64"});
  EXPECT_TRUE(Exists(dataDir_ + "/foo-1.0.zip"));
}

// An update killed as soon as its first write is on the disk: the installed record and the
// new one are one write, so one of them is left, never both.
TEST_F(InstallerE2ETest, AnUpdateKilledAfterItsFirstWriteLeavesOneRecord) {
  SetRepository({P("1", "foo", "1.0"), P("2", "foo", "1.2")});
  ASSERT_EQ(RunInstaller({"-i", "foo", "-e", "1.0"}).status, 0);
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch.Valid());
  ASSERT_GE(::inotify_add_watch(watch.Get(), dataDir_.c_str(), IN_DELETE), 0);
  base::SpawnOptions options;
  options.path = exe_;
  options.argv = {exe_, "-d", "foo"};
  options.env = env_;
  base::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  options.stdio[1] = base::SpawnFd::Of(devnull.Get());
  auto update = base::Spawn(options);
  ASSERT_TRUE(update.has_value());
  // The journal goes when a write has committed: the update is killed then (unless it has
  // ended by itself meanwhile).
  bool committed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!committed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch.Get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (update->TryWait()) break;
      continue;
    }
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(watch.Get(), buf, sizeof buf);
    for (ssize_t at = 0; at < n && !committed;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len > 0 && std::string(event->name) == "packageinfo.db-journal") {
        (void)update->Signal(SIGKILL);
        committed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  update->Wait();
  EXPECT_TRUE(committed);
  EXPECT_EQ(Rows(), std::vector<std::string>{"2|foo|1.2|x64"});
}

// Not run by default (scripts/kill_loops.sh runs it): updates killed at random moments,
// KILL_LOOP_ITERATIONS times (200 when unset). After each kill the next run must read the
// database, and it must hold exactly one record of the package, the old or the new one.
TEST_F(InstallerE2ETest, DISABLED_UpdateKillLoop) {
  const char* given = std::getenv("KILL_LOOP_ITERATIONS");
  const int iterations = given != nullptr ? std::atoi(given) : 200;
  SetRepository({P("1", "foo", "1.0"), P("2", "foo", "1.2")});
  ASSERT_EQ(RunInstaller({"-i", "foo", "-e", "1.0"}).status, 0);
  const std::string db = dataDir_ + "/packageinfo.db";
  const std::string before = ReadText(db);
  auto reset = [&] {
    ::unlink((db + "-journal").c_str());
    WriteText(db, before);
  };
  auto start = [&] {
    base::SpawnOptions options;
    options.path = exe_;
    options.argv = {exe_, "-d", "foo"};
    options.env = env_;
    options.stdio[1] = base::SpawnFd::Null();
    auto child = base::Spawn(options);
    EXPECT_TRUE(child.has_value());
    return child;
  };
  // How long an update takes: the kills fall anywhere in it.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(start()->Wait(), 0);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(Rows(), std::vector<std::string>{"2|foo|1.2|x64"});
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(took).count() * 12 / 10);
  std::map<std::string, int> left;
  int broken = 0;
  for (int i = 0; i < iterations; ++i) {
    reset();
    auto update = start();
    ASSERT_TRUE(update.has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    (void)update->Signal(SIGKILL);
    const int status = update->Wait();
    const int next = RunInstaller({"-o"}).status;  // a hot journal is rolled back here
    const auto rows = Rows();
    std::string state = std::string(WIFSIGNALED(status) ? "killed, " : "ended, ");
    if (next == 0 && rows == std::vector<std::string>{"1|foo|1.0|x64"}) {
      state += "old record";
    } else if (next == 0 && rows == std::vector<std::string>{"2|foo|1.2|x64"}) {
      state += "new record";
    } else {
      ++broken;
      state += "next run " + std::to_string(next) + ", " + std::to_string(rows.size()) + " records";
      ADD_FAILURE() << state;
    }
    ++left[state];
  }
  std::cout << "update kill loop: " << iterations << " kills within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms of an update; left half-written: " << broken << "\n";
  for (const auto& [state, count] : left) std::cout << "  " << count << "  " << state << "\n";
}

TEST_F(InstallerE2ETest, NoServerHostEndsWith255) {
  metadata_.Set("/latest/meta-data/region-id", metadata::Reply{404, ""});
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {}, {"-l"}}) {
    auto outcome = RunInstaller(args);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_NE(
      ReadText(tree_ / "e/log/morvex_installer.log").find("could not find a match region host"),
      std::string::npos);
}

// A second installer started while the first waits at the prompt ends at once with 255 and
// prints nothing, not even for -h.
TEST_F(InstallerE2ETest, SecondInstallerIsTurnedAway) {
  SetRepository({P("3", "foo", "1.5", "x86")});
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  base::UniqueFd inWrite(in[1]), inRead(in[0]), outRead(out[0]), outWrite(out[1]);
  base::SpawnOptions options;
  options.path = exe_;
  options.argv = {exe_, "-i", "foo"};
  options.env = env_;
  options.stdio[0] = base::SpawnFd::Of(inRead.Get());
  options.stdio[1] = base::SpawnFd::Of(outWrite.Get());
  options.stdio[2] = base::SpawnFd::Inherit();
  auto first = base::Spawn(options);
  ASSERT_TRUE(first.has_value());
  inRead.Reset();
  outWrite.Reset();
  std::string seen;
  char buf[4096];
  while (seen.find("Please input the package_id") == std::string::npos) {
    ssize_t n = ::read(outRead.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"-x"}, {"-v"}}) {
    auto second = RunInstaller(args);
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.out + second.err, "");
  }
  inWrite.Reset();  // the end of input ends the first one's mode
  (void)base::ReadAll(outRead.Get(), "stdout");
  int status = first->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(ReadText(tree_ / "e/log/morvex_installer.log")
                .find("exit by another installer process is running"),
            std::string::npos);
  // Once it ended the lock is free again.
  EXPECT_EQ(RunInstaller({"-v"}).out, "1.0.2.580\n");
}

// What stands at the lock path and is not a file of ours is replaced, never followed.
TEST_F(InstallerE2ETest, LockPathLinkAndForeignFileAreReplaced) {
  const std::string target = tree_ / "target";
  WriteText(target, "keep");
  ::chmod(target.c_str(), 0600);
  ASSERT_EQ(::symlink(target.c_str(), kLockFile), 0);
  EXPECT_EQ(RunInstaller({"-v"}).out, "1.0.2.580\n");
  struct stat st {};
  ASSERT_EQ(::lstat(kLockFile, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadText(target), "keep");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another user's file, held locked by its owner.
  ::unlink(kLockFile);
  base::UniqueFd foreign(::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_TRUE(foreign.Valid());
  ASSERT_EQ(::fchown(foreign.Get(), 65534, 65534), 0);
  ASSERT_EQ(::flock(foreign.Get(), LOCK_EX | LOCK_NB), 0);
  struct stat before {};
  ::fstat(foreign.Get(), &before);
  EXPECT_EQ(RunInstaller({"-v"}).out, "1.0.2.580\n");
  ASSERT_EQ(::lstat(kLockFile, &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace morvex::installer
