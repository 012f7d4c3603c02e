#include "common/instance/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/context.h"
#include "base/executil.h"
#include "base/fd.h"
#include "common/pathutil/pathutil.h"

namespace morvex::instance::internal {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A random suffix for a temporary name beside the target.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s(12, 'x');
  for (auto& c : s) c = kChars[gen() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

std::string HybridFile(const char* name) {
  auto dir = pathutil::GetHybridPath();
  std::string path = dir ? *dir : pathutil::PathOf(dir.error());
  if (path.empty()) return "";
  return pathutil::Join(path, name);
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsSpace(s[begin])) ++begin;
  while (end > begin && IsSpace(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

std::string ReadTrimmed(const char* name) {
  std::string path = HybridFile(name);
  if (path.empty()) return "";
  auto data = base::ReadFile(path);
  return data ? TrimSpace(*data) : "";
}

base::Result<void> ReplaceFile(const std::string& path, std::string_view data) {
  if (path.empty()) return base::Fail(base::Error("write: the hybrid directory is unknown"));
  const std::string dir = pathutil::Dir(path);
  std::string tmp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = pathutil::Join(dir, "." + pathutil::Base(path) + ".tmp-" + RandomSuffix());
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return base::Fail(base::Error::FromErrno("write " + path));
  auto fail = [&](base::Error err) -> base::Result<void> {
    fd.Reset();
    ::unlink(tmp.c_str());
    return base::Fail(base::Wrapf(err, "write {}", path));
  };
  // The umask can only take bits away; make sure of 0600 whatever it is.
  if (::fchmod(fd.Get(), 0600) != 0) return fail(base::Error::FromErrno("chmod"));
  if (auto w = base::WriteAll(fd.Get(), data); !w) return fail(w.error());
  if (::fsync(fd.Get()) != 0) return fail(base::Error::FromErrno("fsync"));
  if (::close(fd.Release()) != 0) return fail(base::Error::FromErrno("close"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::Error::FromErrno("rename"));
  // Make the rename itself durable.
  base::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) (void)::fsync(dirFd.Get());
  return {};
}

base::Result<std::string> Output(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeLimit) {
  auto ctx = base::Context::WithTimeout(timeLimit);
  executil::Cmd cmd = executil::CommandWithContext(ctx, program, args);
  cmd.Setpgid = true;
  std::string out;
  auto ran = cmd.Output(out);
  if (!ran && ctx.Err() && cmd.Pid() > 0) {
    return base::Fail(
        base::Errorf("{} still running after {} ms: killed", program, timeLimit.count()));
  }
  if (!ran) return base::Fail(ran.error());
  return out;
}

}  // namespace morvex::instance::internal
