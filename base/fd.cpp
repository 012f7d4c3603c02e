#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

namespace morvex::base {
namespace {

// The rest of fd's content; more than limit bytes is an error.
Result<std::string> ReadUpTo(int fd, std::string_view path, std::size_t limit) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + std::string(path)));
    }
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > limit - data.size()) {
      return Fail(Errorf("read {}: longer than {} bytes", path, limit));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + path));
  return ReadAll(fd.Get(), path);
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  return ReadUpTo(fd, name, std::numeric_limits<std::size_t>::max());
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool followLinks) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
  if (!fd) return Fail(Error::FromErrno("open " + path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  return ReadUpTo(fd.Get(), path, limit);
}

void RemoveReplaceTemporaries(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return;
  const std::string hidden = "." + name + ".tmp-";
  const std::string dotted = name + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dirFd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if ((entry.size() > hidden.size() && entry.starts_with(hidden)) ||
        (entry.size() > dotted.size() && entry.starts_with(dotted))) {
      (void)::unlinkat(dirFd, e->d_name, 0);
    }
  }
  ::closedir(d);
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace morvex::base
