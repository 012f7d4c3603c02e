#include "common/apiserver/internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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
  struct stat old;
  bool exists = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmp = path + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  auto fail = [&](const char* what) {
    auto err = base::Error::FromErrno(std::string(what) + " " + path);
    ::unlink(tmp.c_str());
    return base::Fail(err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (exists) {
    // Keep the owner where allowed; the mode comes after, as a change of owner may clear
    // set-id bits.
    (void)::fchown(fd.Get(), old.st_uid, old.st_gid);
    if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) return fail("chmod");
  } else if (::fchmod(fd.Get(), modeIfNew) != 0) {
    return fail("chmod");
  }
  if (::fsync(fd.Get()) != 0) return fail("sync");
  if (::close(fd.Release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return {};
}

base::Result<std::string> SharedDir() {
  auto dir = pathutil::GetCurrentPath();
  if (!dir) return base::Fail(dir.error());
  return pathutil::Dir(pathutil::Clean(*dir));
}

base::Result<std::string> ExternalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Error::FromErrno("getifaddrs"));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  std::vector<const ifaddrs*> entries;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) entries.push_back(a);
  std::stable_sort(entries.begin(), entries.end(), [](const ifaddrs* x, const ifaddrs* y) {
    return ::if_nametoindex(x->ifa_name) < ::if_nametoindex(y->ifa_name);
  });
  for (const ifaddrs* a : entries) {
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (a->ifa_addr == nullptr) continue;
    in_addr v4;
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      std::memcpy(&v4, sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) return std::string(buf);
  }
  return base::Fail(base::Error("connected to the network?"));
}

int64_t UnixMilliNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace morvex::apiserver::internal
