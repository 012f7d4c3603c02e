#include "common/apiserver/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/atomic_file.h"
#include "common/pathutil/pathutil.h"

namespace morvex::apiserver::internal {

base::Result<base::UniqueFd> OpenRead(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  return fd;
}

base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("read " + path));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

base::Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned modeIfNew) {
  return base::ReplaceFile(path, data,
                           base::ModeOfExisting(path, modeIfNew, /*followLinks=*/false));
}

base::Result<std::string> SharedDir() {
  auto dir = pathutil::GetCurrentPath();
  if (!dir) return base::Fail(dir.error());
  return pathutil::Dir(pathutil::Clean(*dir));
}

int64_t UnixMilliNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace morvex::apiserver::internal
