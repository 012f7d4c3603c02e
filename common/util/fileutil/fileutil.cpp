#include "common/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fd.h"

namespace morvex::fileutil {

bool CheckFileIsExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool CheckFileIsExecutable(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    abs = std::string(cwd) + "/" + path;
  }
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return false;
  return (st.st_mode & 0100) != 0;
}

base::Result<void> WriteStringToFile(const std::string& path, std::string_view text) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  if (auto w = base::WriteAll(fd.Get(), text); !w) {
    return base::Fail(base::Error::FromErrno(w.error().Errno(), "write " + path));
  }
  if (::close(fd.Release()) != 0) return base::Fail(base::Error::FromErrno("close " + path));
  return {};
}

}  // namespace morvex::fileutil
