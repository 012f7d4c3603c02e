#include "base/fd.h"

#include <cerrno>

namespace morvex::base {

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
