#include "agent/inventory/gatherers/network/network.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/executil.h"

namespace morvex::inventory::gatherers::network {
namespace {

constexpr char kChildEnv[] = "MORVEX_NETWORK_TEST_IN_NAMESPACE";

TEST(NetworkFormatTest, Addresses) {
  struct Case {
    std::vector<uint8_t> addr;
    bool v4;
    std::string text;
  } cases[] = {
      {{10, 0, 0, 6}, true, "10.0.0.6"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}, true, "192.168.1.2"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, false, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false, "2001:db8:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, false, "2001:db8:0:1:1:1:1:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, "::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}, false, "fe80::abcd:0:0:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, false, "::a00:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4(c.addr), c.v4) << c.text;
    EXPECT_EQ(c.v4 ? FormatIPv4(c.addr) : FormatIPv6(c.addr), c.text);
  }
  EXPECT_EQ(FormatMac({0x02, 0x42, 0xAC, 0x11, 0x00, 0x0f}), "02:42:ac:11:00:0f");
  EXPECT_EQ(FormatMac({}), "");

  Interface i{"eth0", false, {1, 2, 3, 4, 5, 6}, {{10, 0, 0, 5}, {10, 0, 0, 6}}};
  model::NetworkData d = setNetworkData(i);
  EXPECT_EQ(d.IPV4, "10.0.0.6");
  EXPECT_EQ(d.IPV6, "");
  EXPECT_EQ(d.MacAddress, "01:02:03:04:05:06");
}

std::string Sh(const std::string& script) {
  std::string out;
  auto r = executil::Command("sh", {"-c", script}).CombinedOutput(out);
  EXPECT_TRUE(r) << script << ": " << out;
  return out;
}

// The hardware address ip reports (sysfs still shows the outer namespace).
std::string Mac(const std::string& name) {
  std::string out = Sh("ip -o link show " + name);
  std::size_t at = out.find("link/ether ");
  return at == std::string::npos ? "" : out.substr(at + 11, 17);
}

std::string Pairs(int from, int to, const char* verb) {
  std::string batch;
  for (int i = from; i < to; ++i) {
    batch += std::string("link ") + verb + " a" + std::to_string(i) +
             (verb[0] == 'a' ? " type veth peer name b" + std::to_string(i) : "") + "\n";
  }
  return batch;
}

// Runs inside a network namespace of its own (see below), so it may add and remove links.
TEST(NetworkNamespaceTest, Interfaces) {
  if (getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs in its own namespace only";
  EXPECT_FALSE(collectNetworkData()) << "only the loopback";

  Sh("ip link add v0 type veth peer name v1 && ip tuntap add dev tun0 mode tun && "
     "ip addr add 10.0.0.5/24 dev v0 && ip addr add 10.0.0.6/24 dev v0 && "
     "ip addr add 2001:db8::1:0:0:1/64 dev v0 && ip addr add 10.1.0.1/24 dev tun0");
  auto data = collectNetworkData();
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 3u);
  EXPECT_EQ((*data)[0].Name, "v1");  // the system's numbering: v1 was made first
  EXPECT_EQ((*data)[0].IPV4, "");
  EXPECT_EQ((*data)[0].IPV6, "");
  EXPECT_EQ((*data)[0].MacAddress, Mac("v1"));
  EXPECT_EQ((*data)[1].Name, "v0");
  EXPECT_EQ((*data)[1].IPV4, "10.0.0.6");
  EXPECT_EQ((*data)[1].IPV6, "2001:db8::1:0:0:1");
  EXPECT_EQ((*data)[1].MacAddress, Mac("v0"));
  EXPECT_EQ((*data)[2].Name, "tun0");
  EXPECT_EQ((*data)[2].MacAddress, "");
  EXPECT_EQ((*data)[2].IPV4, "10.1.0.1");

  // 250 pairs and the loopback are one interface too many.
  Sh("ip link del tun0 && ip link del v0");
  std::ofstream("/tmp/network_test_batch_" + std::to_string(getpid())) << Pairs(0, 250, "add");
  Sh("ip -batch /tmp/network_test_batch_" + std::to_string(getpid()));
  data = collectNetworkData();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());
  Sh("ip link del a0");
  data = collectNetworkData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 498u);
  unlink(("/tmp/network_test_batch_" + std::to_string(getpid())).c_str());

  T gatherer;
  RunResult r = gatherer.Run({});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].Name, "VYQ:Network");
  EXPECT_EQ(r.items[0].SchemaVersion, "1.0");
  EXPECT_EQ(r.items[0].Content.items.size(), 498u);
}

// Runs the namespace test again in a user and network namespace of its own.
TEST(NetworkTest, InOwnNamespace) {
  if (getenv(kChildEnv) != nullptr) GTEST_SKIP();
  if (!executil::LookPath("unshare") || !executil::LookPath("ip")) GTEST_SKIP() << "no tools";
  std::string probe;
  if (!executil::Command("unshare", {"-rn", "true"}).CombinedOutput(probe)) {
    GTEST_SKIP() << "no user namespaces here: " << probe;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  executil::Cmd cmd = executil::Command(
      "unshare", {"-rn", std::string(self, n), "--gtest_filter=NetworkNamespaceTest.*"});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=1");
  cmd.Env = env;
  std::string out;
  auto r = cmd.CombinedOutput(out);
  EXPECT_TRUE(r) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace morvex::inventory::gatherers::network
