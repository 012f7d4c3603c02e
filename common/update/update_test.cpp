#include "common/update/update.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/executil.h"
#include "common/httpbase/status_code_error.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/requester/transport.h"
#include "common/update/test_support.h"
#include "common/util/core/util.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "testing/server/fake_server.h"

namespace morvex::update {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "update_test_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using testsupport::ElfHeader;
using testsupport::UseMachine;

TEST(ValidateExecutableTest, Table) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string machine;
    std::string wantError;  // "" for success
    const base::Error* sentinel;
  };
  const std::string x64 = ElfHeader(ELFCLASS64, ELFOSABI_SYSV, EM_X86_64);
  const std::vector<Case> cases = {
      {"x64", x64, "x86_64", "", nullptr},
      {"x64-linux", ElfHeader(ELFCLASS64, ELFOSABI_LINUX, EM_X86_64), "x86_64", "", nullptr},
      {"i386-on-x64", ElfHeader(ELFCLASS32, ELFOSABI_SYSV, EM_386), "x86_64", "", nullptr},
      {"i386-on-i686", ElfHeader(ELFCLASS32, ELFOSABI_SYSV, EM_386), "i686", "", nullptr},
      {"x64-on-i686", x64, "i686",
       "Unsupported architecture identifier of ELF executable: EM_X86_64",
       &ErrELFUnsupportedArchitecture()},
      {"x64-on-x86", x64, "x86", "Unsupported architecture identifier of ELF executable: EM_X86_64",
       &ErrELFUnsupportedArchitecture()},
      {"aarch64", ElfHeader(ELFCLASS64, ELFOSABI_SYSV, EM_AARCH64), "aarch64",
       "Unsupported architecture identifier of ELF executable: EM_AARCH64",
       &ErrELFUnsupportedArchitecture()},
      {"freebsd", ElfHeader(ELFCLASS64, ELFOSABI_FREEBSD, EM_X86_64), "x86_64",
       "Unsupported OSABI identifier of ELF executable: ELFOSABI_FREEBSD",
       &ErrELFUnsupportedOSABI()},
      {"truncated", x64.substr(0, 40), "x86_64", "Invalid ELF-format executable: unexpected EOF",
       &ErrInvalidELF()},
      {"truncated-ident", x64.substr(0, 10), "x86_64",
       "Invalid ELF-format executable: bad magic number", &ErrInvalidELF()},
      {"text", "#!/bin/sh\necho hello\n", "x86_64",
       "Invalid ELF-format executable: bad magic number", &ErrInvalidELF()},
      {"bad-class", ElfHeader(7, ELFOSABI_SYSV, EM_X86_64), "x86_64",
       "Invalid ELF-format executable: unknown ELF class 7", &ErrInvalidELF()},
  };
  for (const auto& c : cases) {
    WriteBytes(dir / c.name, c.bytes);
    UseMachine(c.machine);
    auto r = ValidateExecutable(dir / c.name);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantError) << c.name;
      EXPECT_TRUE(r.error().Is(*c.sentinel)) << c.name;
    }
  }
  UseMachine("x86_64");
  auto missing = ValidateExecutable(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrInvalidELF()));
  osutil::SetUnameForTest(
      []() -> base::Result<utsname> { return base::Fail(base::Error("no uname")); });
  auto noUname = ValidateExecutable(dir / "x64");
  ASSERT_FALSE(noUname);
  EXPECT_EQ(noUname.error().Message(), "no uname");
  osutil::SetUnameForTest(nullptr);
  // The test binary itself was built for this host.
  auto self = pathutil::ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(ValidateExecutable(*self)) << *self;
}

TEST(RemoveOldVersionTest, KeepsNewerEqualNonVersionsAndLinks) {
  TempDir install, outside;
  SetOwnVersionForTest("2.2.3.704");
  for (const char* d : {"2.2.3.700", "2.2.3.704", "2.2.4.1", "config", "2.2.3", "1.0.0.0"}) {
    fs::create_directories(install / d);
    WriteBytes(install / (std::string(d) + "/morvex-service"), "x");
  }
  WriteBytes(install / "2.2.3.600", "a file named like a version");
  WriteBytes(outside / "keep", "k");
  fs::create_directory_symlink(outside.Path(), install / "2.2.3.701");
  ASSERT_TRUE(RemoveOldVersion(install.Path()));
  SetOwnVersionForTest("");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(install.Path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"2.2.3", "2.2.3.600", "2.2.3.701", "2.2.3.704",
                                            "2.2.4.1", "config"}));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_EQ(RemoveOldVersion("").error().Message(), "Install dir is empty");
  EXPECT_FALSE(RemoveOldVersion(install / "missing"));
}

TEST(CompareFileMD5Test, CaseIgnoredMismatchNamed) {
  TempDir dir;
  const std::string file = dir / "pkg.zip";
  WriteBytes(file, "package bytes");
  const std::string md5 = util::ComputeStrMd5("package bytes");
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(CompareFileMD5(file, md5));
  EXPECT_TRUE(CompareFileMD5(file, upper));
  auto wrong = CompareFileMD5(file, "ABC");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "Inconsistent MD5 checksum for " + file + ": expecting ABC, actually " + md5);
  auto missing = CompareFileMD5(dir / "none", md5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST(ExtractVersionStringFromURLTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/pkg/2.2.3.705_linux.zip", "2.2.3.705"},
      {"https://h/pkg/2.2.3.705.zip", "invalid url:https://h/pkg/2.2.3.705.zip"},
      {"https://h/pkg/2.2.3.705_a_b.zip", "invalid url:https://h/pkg/2.2.3.705_a_b.zip"},
      {"2.2.3.705_linux.zip", "invalid url:2.2.3.705_linux.zip"},
      {"https://h/pkg/.._x.zip", "invalid url:https://h/pkg/.._x.zip"},
      {"https://h/pkg/2.2.3_x.zip", "invalid url:https://h/pkg/2.2.3_x.zip"},
      {"https://h/a_b/2.2.3.1", "invalid url:https://h/a_b/2.2.3.1"},
  };
  for (const auto& [url, want] : cases) {
    auto v = ExtractVersionStringFromURL(url);
    EXPECT_EQ(v ? *v : v.error().Message(), want) << url;
  }
}

base::Error WithDetail(std::shared_ptr<const base::ErrorDetail> d, const std::string& text) {
  return base::Error::WithDetail(text, std::move(d));
}

TEST(FailureSuffixTest, Table) {
  auto transport = [](requester::TransportError::Kind k, int code) {
    return base::Error("Get \"u\": x",
                       WithDetail(std::make_shared<requester::TransportError>(k, code), "x"));
  };
  auto exitErr = [](int code) {
    auto d = std::make_shared<executil::ExitError>();
    d->exitCode = code;
    return base::Error("run", WithDetail(d, code == -1 ? "signal: killed"
                                                       : "exit status " + std::to_string(code)));
  };
  using K = requester::TransportError::Kind;
  const std::pair<base::Error, std::string> download[] = {
      {base::Error::FromErrno(EACCES, "open f"), ":AccessDenied"},
      {base::Error::FromErrno(EPERM, "open f"), ":AccessDenied"},
      {transport(K::kTimeout, 28), ":NetworkTimeout"},
      {base::Error("wait", base::ErrDeadlineExceeded()), ":NetworkTimeout"},
      {base::Error("write", base::Error::FromErrno(ENOSPC, "write f")), ":NoEnoughSpace"},
      {transport(K::kOther, 28), ":NetworkTimeout"},  // the body stalled
      {transport(K::kOther, 18), ":UnexpectedEOF"},
      {transport(K::kOther, 7), ""},
      {base::Error("other"), ""},
  };
  for (const auto& [err, want] : download) {
    EXPECT_EQ(DownloadFailureSuffix(err), want) << err.Message();
  }
  struct Exec {
    base::Error err;
    std::string want;
    std::optional<int> code;
  };
  const Exec exec[] = {
      {base::Error("start", base::Error::FromErrno(ENOENT, "fork/exec u")), ":FileNotExist", {}},
      {exitErr(0), "", 0},
      {exitErr(127), ":FileNotExist", 127},
      {exitErr(129), ":ExitedBySignal", 129},
      {exitErr(-1), ":Killed", -1},
      {exitErr(2), ":UnexpectedExitStatus", 2},
      {base::Error("signal: killed"), ":Killed", {}},
      {base::Error("other"), "", {}},
  };
  for (const auto& c : exec) {
    std::optional<int> code;
    EXPECT_EQ(ExecutingFailureSuffix(c.err, &code), c.want) << c.err.Message();
    EXPECT_EQ(code, c.code) << c.err.Message();
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::testsupport::UseTestServer(server_.HostPort(), server_.CA().CertPem());
    log::GetLogger().SetOutput(log_);
  }
  void TearDown() override {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
  }
  server::FakeServer server_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

TEST_F(ServerTest, FetchUpdateInfo) {
  const std::string path(kUpdateCheckPath);
  server_.SetReply("POST", path,
                   server::Reply(200, R"({"flag":9007199254740993,"instanceId":"i-1",)"
                                      R"("need_update":1,"next_interval":1800,"update_info":)"
                                      R"({"file_name":"f","md5":"ab","url":"u"}})"));
  auto resp = FetchUpdateInfo();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Flag, 9007199254740993);
  EXPECT_EQ(resp->NeedUpdate, 1);
  EXPECT_EQ(resp->Info.Md5, "ab");
  EXPECT_EQ(resp->Info.Url, "u");
  auto reqs = server_.RequestsTo(path);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = jsonutil::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "os_version", "app_id", "app_version",
                                            "kernel_version"}));
  EXPECT_EQ(body->members[0].second.text, "linux");
  EXPECT_EQ(body->members[3].second.text, "morvex pellonar");
  EXPECT_EQ(log_->Count("UpdateCheck request: "), 1u);
  EXPECT_EQ(log_->Count("UpdateCheck response: "), 1u);

  server_.SetReply("POST", path, server::Reply(200, "<html>"));
  auto bad = FetchUpdateInfo();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid json");
  server_.SetReply("POST", path, server::Reply(500, "{}"));
  auto down = FetchUpdateInfo();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().As<httpbase::StatusCodeError>(), nullptr) << down.error().Message();
  EXPECT_EQ(server_.RequestsTo(path).size(), 3u);
}

TEST_F(ServerTest, ReportsCarryTypeContextInByteOrderAndExitCode) {
  const std::string path(clientreport::kPath);
  server_.SetReply("POST", path, server::Reply(200, "ok"));
  UpdateCheckResp resp;
  resp.NeedUpdate = 1;
  resp.Info.Md5 = "ab";
  auto exitDetail = std::make_shared<executil::ExitError>();
  exitDetail->exitCode = 3;
  reportExecutingFailure(
      "ExecuteUpdateScriptFailed", base::Error::WithDetail("exit status 3", exitDetail), resp,
      {{"scriptPath", jsonutil::Value::String("/s")}, {"Zeta", jsonutil::Value::Number("1")}});
  ReportCheckMD5Failed(base::Error("bad md5"), std::nullopt,
                       {{"downloadedPackagePath", jsonutil::Value::String("/p")}});
  auto reqs = server_.RequestsTo(path);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"type":"AgentUpdateFailure:ExecuteUpdateScriptFailed:UnexpectedExitStatus",)"
            R"("info":"{\"updateInfo\":{\"flag\":0,\"instanceId\":\"\",\"need_update\":1,)"
            R"(\"next_interval\":0,\"update_info\":{\"file_name\":\"\",\"md5\":\"ab\",)"
            R"(\"url\":\"\"}},\"failureContext\":{\"Zeta\":1,\"exitcode\":3,)"
            R"(\"scriptPath\":\"/s\"},\"errorMessage\":\"exit status 3\"}"})");
  EXPECT_EQ(reqs[1].body,
            R"({"type":"AgentUpdateFailure:CheckMD5Failed","info":"{\"updateInfo\":null,)"
            R"(\"failureContext\":{\"downloadedPackagePath\":\"/p\"},)"
            R"(\"errorMessage\":\"bad md5\"}"})");
}

TEST(InstallPathsTest, FromExecutablePath) {
  pathutil::SetExecutablePathForTest("/opt/mp/2.2.3.704/morvex-service");
  EXPECT_EQ(*GetInstallDirByCurrentProcess(), "/opt/mp");
  EXPECT_EQ(GetAgentPathByVersion("2.2.3.705"), "/opt/mp/2.2.3.705/morvex-service");
  EXPECT_EQ(GetUpdateScriptPathByVersion("2.2.3.705"), "/opt/mp/2.2.3.705/update_install");
  EXPECT_EQ(GetUpdatorPathByCurrentProcess(), "/opt/mp/2.2.3.704/morvex_pellon_update");
  pathutil::SetExecutablePathForTest("");
}

}  // namespace
}  // namespace morvex::update
