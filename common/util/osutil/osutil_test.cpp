#include "common/util/osutil/osutil.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/util/systemdutil/systemdutil.h"
#include "testing/dbus/dbus.h"
#include "testing/doubles/doubles.h"

namespace morvex::osutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MemoryWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osutil_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "proc");
    SetRootForTest(root_.string());
    auto d = doubles::ToolDoubles::Create();
    ASSERT_TRUE(d) << d.error().Message();
    doubles_ = std::move(*d);
  }
  void TearDown() override {
    SetRootForTest("");
    doubles_.reset();
    fs::remove_all(root_);
  }
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void Clear() {
    fs::remove_all(root_ / "etc");
    fs::create_directories(root_ / "etc");
  }
  fs::path root_;
  std::unique_ptr<doubles::ToolDoubles> doubles_;
};

TEST_F(TreeTest, PlatformDetailsFromTheReleaseFilesInOrder) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string origin, normalised, version;
  };
  const std::string centos7 = "CentOS Linux release 7.9.2009 (Core)\n";
  const std::string ubuntu =
      "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n"
      "ID=ubuntu\nVERSION_ID=\"22.04\"\n";
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n# comment\n";
  const std::vector<Case> cases = {
      {"centos release file",
       {{"etc/centos-release", centos7}, {"etc/os-release", ubuntu}},
       "CentOS Linux",
       "centos",
       "7.9.2009"},
      {"the same text as system-release keeps the code name",
       {{"etc/system-release", centos7}},
       "CentOS Linux",
       "centos",
       "7.9.2009 (Core)"},
      {"centos-release of another distribution decides alone",
       {{"etc/centos-release", "Rocky Linux release 8.5 (Green Obsidian)\n"},
        {"etc/os-release", ubuntu}},
       "NotAvailable",
       "NotAvailable",
       "NotAvailable"},
      {"ubuntu",
       {{"etc/os-release", ubuntu}, {"etc/system-release", centos7}},
       "Ubuntu",
       "ubuntu",
       "22.04"},
      {"debian", {{"etc/os-release", debian}}, "Debian GNU/Linux", "debian", "12"},
      {"os-release without a version",
       {{"etc/os-release", "NAME=Alpine Linux\n"}},
       "Alpine Linux",
       "Alpine Linux",
       ""},
      {"system-release of an unlisted distribution",
       {{"etc/system-release", "Gentoo Base System release 2.14\n"}},
       "NotAvailable",
       "NotAvailable",
       "NotAvailable"},
      {"redhat-release",
       {{"etc/redhat-release", "Red Hat Enterprise Linux Server release 7.6 (Maipo)\n"}},
       "Red Hat Enterprise Linux Server",
       "redhat",
       "7.6"},
      {"system-release without release",
       {{"etc/system-release", "Morvex Linux\n"}},
       "Morvex Linux",
       "morvex",
       "NotAvailable"},
  };
  for (const auto& c : cases) {
    Clear();
    for (const auto& [path, text] : c.files) Put(path, text);
    Fact origin = OriginPlatformName();
    Fact name = PlatformName();
    Fact version = PlatformVersion();
    EXPECT_FALSE(origin.err) << c.what;
    EXPECT_FALSE(name.err) << c.what;
    EXPECT_EQ(origin.value, c.origin) << c.what;
    EXPECT_EQ(name.value, c.normalised) << c.what;
    EXPECT_EQ(version.value, c.version) << c.what;
  }
}

TEST_F(TreeTest, NormalisedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Red Hat Enterprise Linux", "redhat"},
      {"Oracle Linux Server", "oracle"},
      {"centos", "centos"},
      {"Fedora Linux", "fedora"},
      {"Morvex Linux", "morvex"},
      {"Debian GNU/Linux", "debian"},
      {"Ubuntu", "ubuntu"},
      {"ubuntu", "ubuntu"},  // only Debian and Ubuntu care for case
      {"Microsoft Windows", "windows"},
      {"openSUSE Leap", "suse"},
      {"SLES", "suse"},
      {"Arch Linux", "Arch Linux"},
  };
  for (const auto& [os, want] : cases) {
    Clear();
    Put("etc/os-release", "NAME=\"" + os + "\"\n");
    EXPECT_EQ(PlatformName().value, want) << os;
  }
}

TEST_F(TreeTest, PlatformDetailsFromLsbRelease) {
  doubles_->SetLsbRelease("Debian", "12");
  EXPECT_EQ(OriginPlatformName().value, "Debian");
  EXPECT_EQ(PlatformName().value, "debian");
  EXPECT_EQ(PlatformVersion().value, "12");

  doubles_->SetLsbRelease("Debian", "12", 0, 1);  // -r fails: the name is kept
  Fact origin = OriginPlatformName();
  EXPECT_EQ(origin.value, "Debian");
  ASSERT_TRUE(origin.err);
  Fact version = PlatformVersion();
  EXPECT_EQ(version.value, "NotAvailable");
  EXPECT_TRUE(version.err);
  Fact name = PlatformName();
  EXPECT_EQ(name.value, "");
  EXPECT_TRUE(name.err);

  // No lsb_release anywhere on PATH.
  doubles_->Remove("lsb_release");
  std::string path = getenv("PATH");
  setenv("PATH", doubles_->BinDir().c_str(), 1);
  origin = OriginPlatformName();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(origin.value, "NotAvailable");
  ASSERT_TRUE(origin.err);
  EXPECT_NE(origin.err->Message().find("lsb_release"), std::string::npos);

  // A release file that cannot be read is an error, and nothing after it is asked.
  fs::create_directories(root_ / "etc" / "os-release");
  doubles_->SetLsbRelease("Debian", "12");
  Fact unreadable = PlatformVersion();
  EXPECT_EQ(unreadable.value, "NotAvailable");
  EXPECT_TRUE(unreadable.err);
}

TEST_F(TreeTest, VirtualType) {
  const std::pair<std::string, std::string> cases[] = {
      {"processor\t: 0\nvendor_id\t: KVMKVMKVM\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\n",
       "kvm"},
      {"processor\t: 0\nvendor_id\t: XenVMMXenVMM\n", "xen"},
      {"processor\t: 0\nvendor_id\t: GenuineIntel\n\nprocessor\t: 1\nvendor_id\t: KVMKVMKVM\n",
       "unknown"},
      {"vendor_id\t: KVMKVMKVM\n", "unknown"},  // no processor at all
      {"", "unknown"},
  };
  for (const auto& [text, want] : cases) {
    Put("proc/cpuinfo", text);
    EXPECT_EQ(GetVirtualType(), want) << text;
  }
  fs::remove(root_ / "proc" / "cpuinfo");
  EXPECT_EQ(GetVirtualType(), "unknown");
}

utsname Uts(const char* sysname, const char* release, const char* version, const char* machine) {
  utsname u{};
  strncpy(u.sysname, sysname, sizeof u.sysname - 1);
  strncpy(u.release, release, sizeof u.release - 1);
  strncpy(u.version, version, sizeof u.version - 1);
  strncpy(u.machine, machine, sizeof u.machine - 1);
  return u;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<MemoryWriter>();
    log::GetLogger().SetOutput(writer_);
  }
  void TearDown() override { SetUnameForTest(nullptr); }
  void Machine(const char* machine) {
    SetUnameForTest(
        [machine] { return base::Result<utsname>(Uts("Linux", "6.1.0", "#1 SMP", machine)); });
  }
  std::shared_ptr<MemoryWriter> writer_;
};

TEST_F(KernelTest, ArchitectureIsNormalisedOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "amd64"}, {"AMD64", "amd64"},   {"i686", "386"},        {"i386", "386"},
      {"armv7l", "arm64"}, {"aarch64", "arm64"}, {" x86_64\n", "amd64"},
  };
  for (const auto& [machine, want] : cases) {
    Machine(machine);
    EXPECT_EQ(GetOsArch(), want) << machine;
  }
  EXPECT_TRUE(writer_->Take().empty());

  Machine("riscv64");
  EXPECT_EQ(GetOsArch(), "unknown");
  auto lines = writer_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Get Arch: unknown arch: riscv64"), std::string::npos) << lines[0];
  EXPECT_EQ(GetOsArch(), "unknown");  // remembered: no second look, no second line
  EXPECT_TRUE(writer_->Take().empty());

  SetUnameForTest([] { return base::Result<utsname>(base::Fail(base::Error("no uname"))); });
  EXPECT_EQ(GetOsArch(), "unknown");
  lines = writer_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Get Arch: GetUnameMachine err: no uname"), std::string::npos);
}

TEST_F(KernelTest, VersionsAreComputedOnce) {
  SetUnameForTest(
      [] { return base::Result<utsname>(Uts("Linux", "5.10.0-28", "#1 SMP Debian", "x86_64")); });
  EXPECT_EQ(GetVersion(), "Linux_#1 SMP Debian_x86_64");
  EXPECT_EQ(GetKernelVersion(), "5.10.0-28");
  EXPECT_EQ(*GetUnameMachine(), "x86_64");

  // Later answers of the kernel change only the uncached fact.
  auto calls = std::make_shared<int>(0);
  SetUnameForTest([calls] {
    ++*calls;
    return base::Result<utsname>(base::Fail(base::Error("uname failed")));
  });
  EXPECT_EQ(GetVersion(), "");
  EXPECT_EQ(GetKernelVersion(), "unknown KernelVersion");
  auto lines = writer_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("get kernel version error: uname failed"), std::string::npos);
  EXPECT_EQ(GetVersion(), "");
  EXPECT_EQ(GetKernelVersion(), "unknown KernelVersion");
  EXPECT_EQ(*calls, 2);
  EXPECT_FALSE(GetUnameMachine());
}

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osutil_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileOpsTest, WriteReadDelete) {
  std::string p = (dir_ / "a" / "b" / "hashes").string();
  mode_t old = umask(022);
  ASSERT_TRUE(WriteFile(p, "first content"));
  umask(old);
  EXPECT_EQ(*ReadFile(p), "first content");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(WriteFile(p, "x"));
  EXPECT_EQ(*ReadFile(p), "x");
  EXPECT_TRUE(Exists(p));
  ASSERT_TRUE(DeleteFile(p));
  EXPECT_FALSE(Exists(p));
  EXPECT_EQ(DeleteFile(p).error().Errno(), ENOENT);
  EXPECT_EQ(ReadFile(p).error().Errno(), ENOENT);
}

TEST_F(FileOpsTest, WriteFileErrors) {
  auto old = fs::current_path();
  fs::current_path(dir_);
  auto noSep = WriteFile("plainname", "x");
  fs::current_path(old);
  ASSERT_FALSE(noSep);
  EXPECT_EQ(noSep.error().Message(), "error: Can't find \"/\" or \"\\\".");
  EXPECT_TRUE(fs::is_empty(dir_));

  // A full disk is reported, not taken for success.
  auto full = WriteFile("/dev/full", "data");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Errno(), ENOSPC);

  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_EQ(WriteFile((dir_ / "link").string(), "x").error().Errno(), ELOOP);
  EXPECT_EQ(Read(dir_ / "target"), "keep");
}

TEST(ExternalIPTest, NoAddressOutsideLoopbackIsAnError) {
  // A fresh network namespace holds only its loopback interface.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    auto ip = ExternalIP();
    _exit(!ip && ip.error().Message() == "connected to the network?" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UptimeTest, Positive) { EXPECT_GT(GetUptimeOfMs(), 0); }

// Without systemd only the run level is asked. systemd's presence is decided once per
// process, so these cases run in a process of their own.
std::string RunlevelCases() {
  systemdutil::SetSystemdRunDirForTest("/nonexistent/run/systemd/system");
  auto doubles = doubles::ToolDoubles::Create();
  if (!doubles) return "no doubles: " + doubles.error().Message();
  struct Case {
    std::string output;
    int status;
    std::optional<bool> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"N 3\n", 0, false, ""},
      {"N 0\n", 0, true, ""},
      {"3 6\n", 0, true, ""},
      {"N 5x\n", 0, false, ""},
      {"unknown\n", 0, std::nullopt, "systemdErr: <nil>, runlevelErr: unknown runlevel"},
      {"N N\n", 0, std::nullopt, "systemdErr: <nil>, runlevelErr: unknown runlevel"},
      {"boom\n", 1, std::nullopt,
       "systemdErr: <nil>, runlevelErr: runlevel error, boom\n, exit status 1"},
  };
  std::string failures;
  for (const auto& c : cases) {
    (*doubles)->SetRunlevel(c.output, c.status);
    auto r = IsSystemShutdown(base::Context());
    if (c.want && (!r || *r != *c.want)) {
      failures +=
          "output " + c.output + ": " + (r ? (*r ? "true" : "false") : r.error().Message()) + "\n";
    }
    if (!c.want && (r || r.error().Message() != c.err)) {
      failures += "output " + c.output + ": " + (r ? "no error" : r.error().Message()) + "\n";
    }
  }
  return failures;
}

TEST(IsSystemShutdownDeathTest, RunLevelWithoutSystemd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failures = RunlevelCases();
        fprintf(stderr, "%s", failures.c_str());
        _exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IsSystemShutdownTest, SystemStateWhereSystemdRuns) {
  char tmpl[] = "/tmp/osutil_systemd_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  systemdutil::SetSystemdRunDirForTest(tmpl);
  systemdutil::SetPrivateSocketPath(std::string(tmpl) + "/no-private-socket");
  ASSERT_TRUE(systemdutil::IsRunningSystemd());
  auto doubles = doubles::ToolDoubles::Create();
  ASSERT_TRUE(doubles);
  (*doubles)->SetRunlevel("N 0\n");  // would say "shutting down" if it were asked
  {
    auto bus = dbus::SystemdBus::Start();
    ASSERT_TRUE(bus) << bus.error().Message();
    (*bus)->Fake().SetSystemState("running");
    auto running = IsSystemShutdown(base::Context::WithTimeout(10s));
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_FALSE(*running);
    (*bus)->Fake().SetSystemState("stopping");
    auto stopping = IsSystemShutdown(base::Context::WithTimeout(10s));
    ASSERT_TRUE(stopping) << stopping.error().Message();
    EXPECT_TRUE(*stopping);
  }
  // No bus to ask: the run level answers.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + tmpl + "/no-bus").c_str(), 1);
  (*doubles)->SetRunlevel("N 3\n");
  auto fallback = IsSystemShutdown(base::Context::WithTimeout(10s));
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_FALSE(*fallback);
  (*doubles)->SetRunlevel("unknown\n");
  auto neither = IsSystemShutdown(base::Context::WithTimeout(10s));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Message().rfind("systemdErr: system state error, ", 0), 0u)
      << neither.error().Message();
  EXPECT_NE(neither.error().Message().find(", runlevelErr: unknown runlevel"), std::string::npos);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace morvex::osutil
