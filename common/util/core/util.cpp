#include "common/util/core/util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/executil.h"
#include "base/fd.h"
#include "base/text.h"

namespace morvex::util {
namespace {

std::atomic<bool> verbose_mode{false};

std::mutex& ProbeMu() {
  static std::mutex mu;
  return mu;
}
std::function<bool()>& ProbeFunc() {
  static std::function<bool()> fn;
  return fn;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string Hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

ExeResult RunShell(executil::Cmd cmd) {
  ExeResult result;
  cmd.Stdout = &result.stdoutText;
  cmd.Stderr = &result.stderrText;
  result.err = cmd.Run();
  return result;
}

bool ShellProbe() {
  static const std::string kFirst = "[[ `systemctl` =~ -.mount ]] 1>/dev/null 2>&1 && echo ok";
  static const std::string kSecond = "strings /sbin/init | grep -q \"/lib/systemd\" && echo ok";
  for (const std::string* probe : {&kFirst, &kSecond}) {
    ExeResult r = RunShell(executil::ProbeCommand("sh", {"-c", *probe}));
    if (base::TrimAsciiSpace(r.stdoutText) == "ok") return true;
  }
  return false;
}

}  // namespace

void SetVerboseMode(bool on) { verbose_mode.store(on); }
bool IsVerboseMode() { return verbose_mode.load(); }

base::Result<std::string> ComputeMd5(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return base::Fail(base::Error("md5: cannot initialise digest"));
  }
  unsigned char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("read " + path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return Hex(digest, len);
}

std::string ComputeStrMd5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return Hex(digest, len);
}

bool FileExist(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ExeResult ExeCmdWithContext(const base::Context& ctx, const std::string& text) {
  return RunShell(executil::CommandWithContext(ctx, "sh", {"-c", text}));
}

ExeResult ExeCmd(const std::string& text) {
  return RunShell(executil::Command("sh", {"-c", text}));
}

bool IsSystemdLinux() {
  std::function<bool()> probe;
  {
    std::lock_guard lock(ProbeMu());
    probe = ProbeFunc();
  }
  return probe ? probe() : ShellProbe();
}

void SetIsSystemdLinuxFunc(std::function<bool()> probe) {
  std::lock_guard lock(ProbeMu());
  ProbeFunc() = std::move(probe);
}

}  // namespace morvex::util
