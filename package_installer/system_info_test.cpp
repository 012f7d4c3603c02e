#include "package_installer/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "package_installer/http_request.h"
#include "package_installer/net_test_support.h"
#include "testing/server/fake_server.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

// Runs the ip commands; "" when all succeeded, else the one that failed.
std::string Ip(const std::vector<std::string>& commands) {
  for (const auto& c : commands) {
    if (std::system(("ip " + c + " >/dev/null 2>&1").c_str()) != 0) return "ip " + c;
  }
  return "";
}

// Makes the veth pair name/peer in this network namespace, both without automatic IPv6
// addresses.
std::vector<std::string> Veth(const std::string& name, const std::string& peer) {
  return {"link add " + name + " type veth peer name " + peer,
          "link set " + name + " addrgenmode none", "link set " + peer + " addrgenmode none"};
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog::Get();
    if (!CanUnshare(CLONE_NEWNET) || std::system("ip -V >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs a private network namespace and ip";
    }
  }
};

// Each case in a fresh network namespace; the list is the one of the first call.
TEST_F(SystemInfoTest, AddressesInTheSystemsOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string want;
  } cases[] = {
      {"lo skipped, IPv4 listed before IPv6, three at most",
       Concat(
           {{"link set lo up"},
            Veth("eth0", "p0"),
            Veth("eth1", "p1"),
            {"addr add 192.0.2.10/24 dev eth0", "-6 addr add 2001:db8::10/64 dev eth0 nodad",
             "addr add 198.51.100.7/24 dev eth1", "-6 addr add 2001:db8:1::7/64 dev eth1 nodad"}}),
       "192.0.2.10;198.51.100.7;2001:db8::10"},
      {"a link-local IPv6 address carries no zone",
       Concat({Veth("eth0", "p0"), {"-6 addr add fe80::5/64 dev eth0 nodad"}}), "fe80::5"},
      {"only lo", {"link set lo up"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = RunInChild(CLONE_NEWNET, [&] {
      SystemInfo::ResetForTest();
      std::string failed = Ip(c.setup);
      return failed.empty() ? SystemInfo::GetAllIPs() : "failed: " + failed;
    });
    EXPECT_EQ(got, c.want);
  }
}

// With only lo nothing is kept: no "X-Client-IP" header, and the next request asks the
// system again and sends the address found then; that list is kept.
TEST_F(SystemInfoTest, AnEmptyListIsAskedForAgain) {
  std::string got = RunInChild(CLONE_NEWNET, [] {
    SystemInfo::ResetForTest();
    std::string failed = Ip({"link set lo up"});
    if (!failed.empty()) return "failed: " + failed;
    InstallTree tree;
    server::FakeServer server;
    tree.WriteCA(server.CA().CertPem());
    server.SetReply("GET", "/x", server::Reply(200, "x"));
    std::string url = server.URL("/x"), out, result;
    auto send = [&] {
      server.ClearRequests();
      HttpRequest::https_request_get(url, out);
      auto reqs = server.Requests();
      if (reqs.size() != 1) return std::string("<no request>");
      return reqs[0].HasHeader("X-Client-IP") ? reqs[0].HeaderValue("X-Client-IP")
                                              : std::string("<none>");
    };
    result = send();
    failed = Ip(Concat({Veth("eth0", "p0"), {"addr add 192.0.2.10/24 dev eth0"}}));
    if (!failed.empty()) return "failed: " + failed;
    result += " " + send();
    Ip({"addr add 192.0.2.11/24 dev p0"});
    return result + " " + send();
  });
  EXPECT_EQ(got, "<none> 192.0.2.10 192.0.2.10");
}

}  // namespace
}  // namespace morvex::installer
