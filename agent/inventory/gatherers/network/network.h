// Package network: the "VYQ:Network" gatherer. Lists the network interfaces in the order
// the system numbers them, without the loopback, each with its hardware address and its last
// IPv4 and last IPv6 address. Never fails: what can't be read is logged and left out.
// Depends on base and the inventory records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/model/content.h"

namespace morvex::inventory::gatherers::network {

// The most interfaces, the loopback counted.
inline constexpr std::size_t kMaxInterfaces = 500;

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  RunResult Run(const model::Config& config) override;
};

// One interface as the system lists it.
struct Interface {
  std::string name;
  bool loopback = false;
  std::vector<uint8_t> hardwareAddr;
  // Each address as 4 or 16 bytes, in the system's order.
  std::vector<std::vector<uint8_t>> addrs;
};

// The record of one interface.
model::NetworkData setNetworkData(const Interface& iface);

// The records of this machine's interfaces: none when the list can't be read or holds only
// the loopback, an empty list beyond kMaxInterfaces.
std::optional<std::vector<model::NetworkData>> collectNetworkData();

// The text forms: dotted decimal (for 4 bytes or an IPv4-mapped 16), RFC 5952, and the
// hardware address as colon-joined lower-case pairs.
bool IsIPv4(const std::vector<uint8_t>& addr);
std::string FormatIPv4(const std::vector<uint8_t>& addr);
std::string FormatIPv6(const std::vector<uint8_t>& addr);
std::string FormatMac(const std::vector<uint8_t>& mac);

}  // namespace morvex::inventory::gatherers::network
