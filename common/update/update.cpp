#include "common/update/update.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "base/context.h"
#include "base/executil.h"
#include "base/fd.h"
#include "base/path.h"
#include "common/httpbase/user_agent.h"
#include "common/httputil/httputil.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/transport.h"
#include "common/util/core/util.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "common/util/strictjson/strictjson.h"
#include "common/util/versionutil/versionutil.h"

namespace morvex::update {
namespace {

log::Logger& Log() { return log::GetLogger(); }

std::mutex ownVersionMu;
std::string ownVersionOverride;

std::string OwnVersion() {
  std::lock_guard lock(ownVersionMu);
  return ownVersionOverride.empty() ? httpbase::AgentVersion() : ownVersionOverride;
}

// "%w: %s": the sentinel's text and the detail, the sentinel kept as the cause.
base::Error WrapSentinel(const base::Error& sentinel, std::string_view detail) {
  return base::Error(fmt::format("{}: {}", sentinel.Message(), detail), sentinel);
}

std::string InstallDirOrDefault() {
  auto dir = GetInstallDirByCurrentProcess();
  return dir ? *dir : std::string(kDefaultInstallDir);
}

base::Result<std::string> AbsoluteCurrentDir() {
  auto d = pathutil::GetCurrentPath();
  if (!d) return base::Fail(d.error());
  std::error_code ec;
  auto abs = std::filesystem::absolute(*d, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "absolute path of " + *d));
  return path::Clean(abs.string());
}

std::string OsAbiName(unsigned char abi) {
  switch (abi) {
    case ELFOSABI_SYSV:
      return "ELFOSABI_NONE";
    case ELFOSABI_HPUX:
      return "ELFOSABI_HPUX";
    case ELFOSABI_NETBSD:
      return "ELFOSABI_NETBSD";
    case ELFOSABI_LINUX:
      return "ELFOSABI_LINUX";
    case ELFOSABI_SOLARIS:
      return "ELFOSABI_SOLARIS";
    case ELFOSABI_AIX:
      return "ELFOSABI_AIX";
    case ELFOSABI_IRIX:
      return "ELFOSABI_IRIX";
    case ELFOSABI_FREEBSD:
      return "ELFOSABI_FREEBSD";
    case ELFOSABI_TRU64:
      return "ELFOSABI_TRU64";
    case ELFOSABI_MODESTO:
      return "ELFOSABI_MODESTO";
    case ELFOSABI_OPENBSD:
      return "ELFOSABI_OPENBSD";
    case ELFOSABI_ARM_AEABI:
      return "ELFOSABI_ARM_AEABI";
    case ELFOSABI_ARM:
      return "ELFOSABI_ARM";
    case ELFOSABI_STANDALONE:
      return "ELFOSABI_STANDALONE";
    default:
      return fmt::format("ELFOSABI({})", abi);
  }
}

std::string MachineName(unsigned machine) {
  switch (machine) {
    case EM_NONE:
      return "EM_NONE";
    case EM_SPARC:
      return "EM_SPARC";
    case EM_386:
      return "EM_386";
    case EM_MIPS:
      return "EM_MIPS";
    case EM_PPC:
      return "EM_PPC";
    case EM_PPC64:
      return "EM_PPC64";
    case EM_S390:
      return "EM_S390";
    case EM_ARM:
      return "EM_ARM";
    case EM_IA_64:
      return "EM_IA_64";
    case EM_X86_64:
      return "EM_X86_64";
    case EM_AARCH64:
      return "EM_AARCH64";
    case EM_RISCV:
      return "EM_RISCV";
    case EM_LOONGARCH:
      return "EM_LOONGARCH";
    default:
      return fmt::format("EM({})", machine);
  }
}

struct ElfIdent {
  unsigned char osabi = 0;
  unsigned machine = 0;
};

// Reads and checks the identification and the file header of the class it names.
base::Result<ElfIdent> ReadElfHeader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path));
  base::UniqueFd file(fd);
  unsigned char buf[sizeof(Elf64_Ehdr)] = {};
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(file.Get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno("read " + path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < EI_NIDENT || std::memcmp(buf, ELFMAG, SELFMAG) != 0) {
    return base::Fail(base::Error("bad magic number"));
  }
  size_t headerSize = 0;
  switch (buf[EI_CLASS]) {
    case ELFCLASS32:
      headerSize = sizeof(Elf32_Ehdr);
      break;
    case ELFCLASS64:
      headerSize = sizeof(Elf64_Ehdr);
      break;
    default:
      return base::Fail(base::Errorf("unknown ELF class {}", buf[EI_CLASS]));
  }
  if (buf[EI_DATA] != ELFDATA2LSB && buf[EI_DATA] != ELFDATA2MSB) {
    return base::Fail(base::Errorf("unknown ELF data encoding {}", buf[EI_DATA]));
  }
  if (buf[EI_VERSION] != EV_CURRENT) {
    return base::Fail(base::Errorf("unknown ELF version {}", buf[EI_VERSION]));
  }
  if (got < headerSize) return base::Fail(base::Error("unexpected EOF"));
  // e_machine sits at the same offset in both classes.
  constexpr size_t kMachineOffset = offsetof(Elf64_Ehdr, e_machine);
  static_assert(kMachineOffset == offsetof(Elf32_Ehdr, e_machine));
  unsigned lo = buf[kMachineOffset], hi = buf[kMachineOffset + 1];
  ElfIdent id;
  id.osabi = buf[EI_OSABI];
  id.machine = buf[EI_DATA] == ELFDATA2LSB ? (hi << 8 | lo) : (lo << 8 | hi);
  return id;
}

// curl's "operation timed out", also carried by a body that stalled after the reply's head.
constexpr int kCurlTimedOut = 28;

bool HasErrno(const base::Error& err, int value) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Errno() == value) return true;
  }
  return false;
}

// curl's "transferred a partial file": the body ended before its announced length.
constexpr int kCurlPartialFile = 18;

bool IsUnexpectedEOF(const base::Error& err) {
  auto* t = err.As<requester::TransportError>();
  return t != nullptr && t->CurlCode() == kCurlPartialFile;
}

void SendFailure(const std::string& failureType, const base::Error& err,
                 const std::optional<UpdateCheckResp>& info, FailureContext context) {
  clientreport::UpdateFailure failure;
  failure.UpdateInfo = info ? jsonutil::ToValue(*info) : jsonutil::Value::Null();
  failure.FailureContext = std::move(context);
  failure.ErrorMessage = err.Message();
  if (auto sent = clientreport::ReportUpdateFailure(failureType, failure); !sent) {
    Log().Errorf("Failed to report update failure {}: {}", failureType, sent.error().Message());
  }
}

}  // namespace

const base::Error& ErrInvalidELF() {
  static const base::Error e("Invalid ELF-format executable");
  return e;
}
const base::Error& ErrELFUnsupportedOSABI() {
  static const base::Error e("Unsupported OSABI identifier of ELF executable");
  return e;
}
const base::Error& ErrELFUnsupportedArchitecture() {
  static const base::Error e("Unsupported architecture identifier of ELF executable");
  return e;
}

base::Result<UpdateCheckResp> FetchUpdateInfo() {
  UpdateCheckReport report{"linux",           osutil::GetOsArch(),      osutil::GetVersion(),
                           "morvex pellonar", httpbase::AgentVersion(), osutil::GetKernelVersion()};
  auto body = jsonutil::Write(jsonutil::ToValue(report));
  if (!body) return base::Fail(body.error());
  Log().Info("UpdateCheck request: ", *body);
  std::string url = "https://" + util::GetServerHost() + std::string(kUpdateCheckPath);
  auto reply = util::HttpPostWithTimeout(url, *body, "", 5, false);
  if (reply.err) return base::Fail(*reply.err);
  auto parsed = strictjson::Parse(reply.text);
  if (!parsed) return base::Fail(base::Error("invalid json"));
  Log().Info("UpdateCheck response: ", reply.text);
  UpdateCheckResp resp;
  if (auto decoded = strictjson::Decode(*parsed, resp); !decoded) {
    return base::Fail(decoded.error());
  }
  return resp;
}

base::Result<std::string> GetInstallDirByCurrentProcess() {
  auto d = AbsoluteCurrentDir();
  if (!d) return base::Fail(d.error());
  return path::Dir(*d);
}

std::string GetAgentPathByVersion(const std::string& version) {
  return path::Join(InstallDirOrDefault(), version, "morvex-service");
}

std::string GetUpdateScriptPathByVersion(const std::string& version) {
  return path::Join(InstallDirOrDefault(), version, "update_install");
}

std::string GetUpdatorPathByCurrentProcess() {
  auto d = AbsoluteCurrentDir();
  return path::Join(d ? *d : std::string(), "morvex_pellon_update");
}

base::Result<std::string> ExtractVersionStringFromURL(const std::string& url) {
  auto invalid = [&] { return base::Fail(base::Error("invalid url:" + url)); };
  size_t slash = url.rfind('/');
  if (slash == std::string::npos) return invalid();
  std::string_view last = std::string_view(url).substr(slash + 1);
  size_t underscore = last.find('_');
  if (underscore == std::string_view::npos ||
      last.find('_', underscore + 1) != std::string_view::npos) {
    return invalid();
  }
  std::string_view version = last.substr(0, underscore);
  if (!versionutil::IsFourPartVersion(version)) return invalid();
  return std::string(version);
}

base::Result<void> CompareFileMD5(const std::string& path, const std::string& expected) {
  auto actual = util::ComputeMd5(path);
  if (!actual) return base::Fail(actual.error());
  std::string lowered = expected;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered != *actual) {
    return base::Fail(base::Errorf("Inconsistent MD5 checksum for {}: expecting {}, actually {}",
                                   path, expected, *actual));
  }
  return {};
}

base::Result<void> RemoveOldVersion(const std::string& installDir) {
  Log().Infof("Removing old version in {}", installDir);
  if (installDir.empty()) return base::Fail(base::Error("Install dir is empty"));
  std::error_code ec;
  std::filesystem::directory_iterator it(installDir, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "open " + installDir));
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "readdir " + installDir));
  static const std::regex kVersionDir(R"(^[0-9]+(\.[0-9]+){3}$)");
  const std::string own = OwnVersion();
  for (const auto& name : names) {
    if (!std::regex_match(name, kVersionDir)) continue;
    std::string full = path::Join(installDir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (versionutil::CompareVersion(name, own) >= 0) continue;
    Log().Infof("Remove old version: {}", full);
    if (auto removed = path::RemoveAll(full); !removed) {
      Log()
          .WithError(removed.error())
          .Errorf("Error encountered when removing old version: {}", full);
    }
  }
  return {};
}

base::Result<void> ValidateExecutable(const std::string& path) {
  auto header = ReadElfHeader(path);
  if (!header) return base::Fail(WrapSentinel(ErrInvalidELF(), header.error().Message()));
  if (header->osabi != ELFOSABI_SYSV && header->osabi != ELFOSABI_LINUX) {
    return base::Fail(WrapSentinel(ErrELFUnsupportedOSABI(), OsAbiName(header->osabi)));
  }
  auto machine = osutil::GetUnameMachine();
  if (!machine) return base::Fail(machine.error());
  bool x86Host = *machine == "i386" || *machine == "i686" || *machine == "x86";
  bool ok = header->machine == EM_386 || (!x86Host && header->machine == EM_X86_64);
  if (!ok) {
    return base::Fail(WrapSentinel(ErrELFUnsupportedArchitecture(), MachineName(header->machine)));
  }
  return {};
}

bool IsTimeoutBeforeReply(const base::Error& err) {
  if (err.Is(base::ErrDeadlineExceeded())) return true;
  auto* t = err.As<requester::TransportError>();
  return t != nullptr && t->GetKind() == requester::TransportError::Kind::kTimeout;
}

std::string DownloadFailureSuffix(const base::Error& err) {
  if (HasErrno(err, EACCES) || HasErrno(err, EPERM)) return ":AccessDenied";
  auto* t = err.As<requester::TransportError>();
  if (IsTimeoutBeforeReply(err) || (t != nullptr && t->CurlCode() == kCurlTimedOut)) {
    return ":NetworkTimeout";
  }
  if (HasErrno(err, ENOSPC)) return ":NoEnoughSpace";
  if (IsUnexpectedEOF(err)) return ":UnexpectedEOF";
  return "";
}

std::string ExecutingFailureSuffix(const base::Error& err, std::optional<int>* exitCode) {
  if (HasErrno(err, ENOENT)) return ":FileNotExist";
  if (auto* exit = err.As<executil::ExitError>()) {
    if (exitCode != nullptr) *exitCode = exit->exitCode;
    int code = exit->exitCode;
    if (code == 0) return "";
    if (code == 127) return ":FileNotExist";
    if (code > 128) return ":ExitedBySignal";
    if (code == -1) return ":Killed";
    return ":UnexpectedExitStatus";
  }
  if (err.Message() == "signal: killed") return ":Killed";
  return "";
}

void ReportDownloadPackageFailed(const base::Error& err, const std::optional<UpdateCheckResp>& info,
                                 FailureContext context) {
  SendFailure("DownloadPackageFailed" + DownloadFailureSuffix(err), err, info, std::move(context));
}

void ReportCheckMD5Failed(const base::Error& err, const std::optional<UpdateCheckResp>& info,
                          FailureContext context) {
  SendFailure("CheckMD5Failed", err, info, std::move(context));
}

void ReportExtractPackageFailed(const base::Error& err, const std::optional<UpdateCheckResp>& info,
                                FailureContext context) {
  SendFailure("ExtractPackageFailed", err, info, std::move(context));
}

void ReportValidateExecutableFailed(const base::Error& err,
                                    const std::optional<UpdateCheckResp>& info,
                                    FailureContext context) {
  SendFailure("ValidateExecutableFailed", err, info, std::move(context));
}

void reportExecutingFailure(const std::string& failureType, const base::Error& err,
                            const std::optional<UpdateCheckResp>& info, FailureContext context) {
  std::optional<int> exitCode;
  std::string suffix = ExecutingFailureSuffix(err, &exitCode);
  if (exitCode && !context.contains("exitcode")) {
    context["exitcode"] = jsonutil::Value::Number(std::to_string(*exitCode));
  }
  SendFailure(failureType + suffix, err, info, std::move(context));
}

void SetOwnVersionForTest(const std::string& version) {
  std::lock_guard lock(ownVersionMu);
  ownVersionOverride = version;
}

}  // namespace morvex::update
