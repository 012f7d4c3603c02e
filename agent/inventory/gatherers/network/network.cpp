#include "agent/inventory/gatherers/network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "base/error.h"
#include "common/log/log.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/timetool/timetool.h"

namespace morvex::inventory::gatherers::network {
namespace {

// The interfaces with their addresses, in the order the system lists its links. An address
// belongs to the interface of its name or of its label ("eth0:1").
base::Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Error::FromErrno("getifaddrs"));
  std::vector<Interface> out;
  auto find = [&](std::string_view name) -> Interface* {
    for (auto& i : out) {
      if (name == i.name) return &i;
    }
    std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
      for (auto& i : out) {
        if (name.substr(0, colon) == i.name) return &i;
      }
    }
    return nullptr;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // A link comes as a packet address, or with no address when it has no hardware address.
    int family = a->ifa_addr != nullptr ? a->ifa_addr->sa_family : AF_PACKET;
    if (family == AF_PACKET) {
      Interface i;
      i.name = a->ifa_name;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      if (a->ifa_addr != nullptr) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        std::size_t len = ll->sll_halen;
        if (len > sizeof ll->sll_addr) len = sizeof ll->sll_addr;
        i.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
      }
      out.push_back(std::move(i));
    } else if (family == AF_INET || family == AF_INET6) {
      Interface* i = find(a->ifa_name);
      if (i == nullptr) continue;
      if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        i->addrs.emplace_back(b, b + 4);
      } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        i->addrs.emplace_back(b, b + 16);
      }
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool IsIPv4(const std::vector<uint8_t>& addr) {
  if (addr.size() == 4) return true;
  if (addr.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (addr[i] != 0) return false;
  }
  return addr[10] == 0xff && addr[11] == 0xff;
}

std::string FormatIPv4(const std::vector<uint8_t>& addr) {
  std::size_t at = addr.size() == 16 ? 12 : 0;
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(addr[at + i]);
  }
  return out;
}

std::string FormatIPv6(const std::vector<uint8_t>& addr) {
  if (addr.size() != 16) return "";
  char buf[INET6_ADDRSTRLEN];
  // inet_ntop writes RFC 5952's form, but an IPv4-compatible tail in dotted form; groups
  // are written here so every address keeps the hexadecimal form.
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::string FormatMac(const std::vector<uint8_t>& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

model::NetworkData setNetworkData(const Interface& iface) {
  model::NetworkData d;
  d.Name = iface.name;
  d.MacAddress = FormatMac(iface.hardwareAddr);
  for (const auto& a : iface.addrs) {
    if (IsIPv4(a)) {
      d.IPV4 = FormatIPv4(a);
    } else {
      d.IPV6 = FormatIPv6(a);
    }
  }
  return d;
}

std::optional<std::vector<model::NetworkData>> collectNetworkData() {
  const log::Logger& logger = log::GetLogger();
  logger.Debug("Detecting all network interfaces");
  auto interfaces = ListInterfaces();
  if (!interfaces) {
    logger.Debug("Unable to get network interface information");
    return std::nullopt;
  }
  if (interfaces->size() > kMaxInterfaces) {
    logger
        .WithError(
            base::Errorf("Network Configuration Count Limit Exceeded, got {}", interfaces->size()))
        .Error("collect network config failed");
    return std::vector<model::NetworkData>{};
  }
  std::optional<std::vector<model::NetworkData>> out;
  for (const auto& i : *interfaces) {
    if (i.loopback) {
      logger.Debug("Ignoring loopback interface");
      continue;
    }
    model::NetworkData d = setNetworkData(i);
    if (logger.Enabled(log::Level::kDebug)) {
      auto json = jsonutil::Marshal(d);
      logger.Debugf("Detected interface {} - {}", i.name, json ? *json : "");
    }
    if (!out) out.emplace();
    out->push_back(std::move(d));
  }
  return out;
}

std::string T::Name() const { return std::string(model::kNetwork); }

RunResult T::Run(const model::Config&) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run network gatherer begin");
  std::string captureTime = timetool::UtcNowStr();
  auto data = collectNetworkData();
  std::size_t count = data ? data->size() : 0;
  jsonutil::Value content = data ? jsonutil::ToValue(*data) : jsonutil::Value::Null();
  logger.Infof("run network gatherer end, got {} network configurations", count);
  return OneItem(model::NewItem(model::kNetwork, std::move(content), captureTime));
}

}  // namespace morvex::inventory::gatherers::network
