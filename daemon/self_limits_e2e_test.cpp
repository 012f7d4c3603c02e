// The overload exit end to end: a program running the daemon's heart beat overloads itself
// and ends with status 255 after its exit report reached the fake server.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>

#include "base/executil.h"
#include "daemon/test_support.h"
#include "daemon/utils/cgroup_testing.h"

namespace morvex::daemon {
namespace {

TEST(OverloadExit, ReportsAndEndsWith255) {
  server::FakeServer server(server::ServerOptions{}, {kTestRegionName});
  metadata::FakeMetadataService metadata;
  testing::TempTree tree;
  ServeTestRegion(server, metadata, tree.Root());
  server.SetReply("", "/tarsk/api/pellon_daemon", server::Reply(200, "thanks"));

  const std::string log = tree.Path("daemon.log");
  std::string out, err;
  auto cmd = executil::Command(OVERLOAD_HELPER_PATH, {log});
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  auto ran = cmd.Run();
  ASSERT_FALSE(ran);
  const auto* exit = ran.error().As<executil::ExitError>();
  ASSERT_NE(exit, nullptr) << ran.error().Message();
  EXPECT_EQ(exit->exitCode, 255) << err;

  auto reports = server.RequestsTo("/tarsk/api/pellon_daemon");
  ASSERT_EQ(reports.size(), 1u);
  const std::string query = reports[0].query;
  std::string maxCpu, maxRss;
  ASSERT_TRUE(RE2::FullMatch(
      query,
      R"(time=\d+&code=1&code_desc=daemon%20is%20exitting&pellon_pid=0&daemon_pid=)" +
          std::to_string(cmd.Pid()) +
          R"(&max_cpu=(\d+)&max_rss=(\d+)&pellon_ver=&daemon_ver=1\.0\.0\.9)"
          R"(&daemon_status=cpuload%20is%20high\.\.&os_type=linux)",
      &maxCpu, &maxRss))
      << query;

  // The log line's value, its whole part in max_cpu; no stop line.
  const std::string text = testing::Slurp(log);
  std::string logged;
  ASSERT_TRUE(
      RE2::PartialMatch(text, R"(\[ERROR\] overload cpu,exitting! cpu=(\d+)(?:\.\d+)?\n)", &logged))
      << text;
  EXPECT_EQ(logged, maxCpu);
  EXPECT_GE(std::stoull(maxCpu), 10u);
  EXPECT_EQ(text.find("stopped"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvex::daemon
