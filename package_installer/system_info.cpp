#include "package_installer/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "package_installer/file_utils.h"
#include "package_installer/log.h"

namespace morvex::installer {
namespace {

constexpr int kMaxAddresses = 3;

struct Cache {
  std::mutex mutex;
  std::string ips;
};

Cache& IPCache() {
  static Cache cache;
  return cache;
}

}  // namespace

std::string SystemInfo::GetAllIPs() {
  Cache& cache = IPCache();
  MutexLockerHelper lock(&cache.mutex);
  if (!cache.ips.empty()) return cache.ips;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == -1) {
    Log::Error(std::string("getifaddrs return -1"));
    return cache.ips;
  }
  int taken = 0;
  for (ifaddrs* ifa = list; ifa != nullptr && taken < kMaxAddresses; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || std::strcmp(ifa->ifa_name, "lo") == 0) continue;
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = nullptr;
    int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, address, text, sizeof text) == nullptr) continue;
    Log::Info("%s IP Address %s", ifa->ifa_name, text);
    if (!cache.ips.empty()) cache.ips += ';';
    cache.ips += text;
    ++taken;
  }
  ::freeifaddrs(list);
  return cache.ips;
}

void SystemInfo::ResetForTest() {
  Cache& cache = IPCache();
  MutexLockerHelper lock(&cache.mutex);
  cache.ips.clear();
}

}  // namespace morvex::installer
