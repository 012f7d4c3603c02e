#include "common/ramflag/ramflag.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace morvex::ramflag {
namespace {

std::string ObjectName(const std::string& name) { return "/" + name; }

}  // namespace

base::Result<bool> IsExist(const std::string& name) {
  base::UniqueFd fd(shm_open(ObjectName(name).c_str(), O_RDWR, 0));
  if (!fd) {
    if (errno == ENOENT) return false;
    return base::Fail(base::Error::FromErrno("open RAM flag " + name));
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) {
    return base::Fail(base::Error::FromErrno("stat RAM flag " + name));
  }
  if (st.st_uid != geteuid()) {
    return base::Fail(base::Errorf("RAM flag {} is owned by uid {}, not by uid {}", name,
                                   static_cast<long>(st.st_uid), static_cast<long>(geteuid())));
  }
  return true;
}

base::Result<void> Create(const std::string& name) {
  base::UniqueFd fd(shm_open(ObjectName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  if (!fd) return base::Fail(base::Error::FromErrno("create RAM flag " + name));
  return {};
}

}  // namespace morvex::ramflag
