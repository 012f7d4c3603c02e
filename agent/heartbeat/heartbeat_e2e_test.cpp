// The heart-beat of the real morvex-service end to end (testing/agentrun): the start-up
// ping with its attempts and scheme switches, then the timer's ping on the interval the
// server returned. Needs root; skips itself elsewhere. Takes about a minute.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/agentrun/agentrun.h"

namespace morvex::heartbeat {
namespace {

using namespace std::chrono_literals;
using agentrun::ReadAll;

class HeartbeatE2ETest : public agentrun::AgentTest {
 protected:
  std::vector<server::RecordedRequest> Pings() const {
    return server_->RequestsTo("/tarsk/api/heart-beat");
  }
  static std::string Param(const server::RecordedRequest& r, const std::string& name) {
    const std::string key = name + "=";
    size_t pos = ("&" + r.query).find("&" + key);
    if (pos == std::string::npos) return "<absent>";
    size_t start = pos + key.size();
    return r.query.substr(start, r.query.find('&', start) - start);
  }
  static size_t ParamCount(const server::RecordedRequest& r) {
    return static_cast<size_t>(std::count(r.query.begin(), r.query.end(), '&')) + 1;
  }
};

TEST_F(HeartbeatE2ETest, StartupPingWithItsAttemptsThenPingsOnTheServersInterval) {
  // The first two attempts are refused with 404: one attempt each, the scheme switching
  // between them; the third is answered with an interval of 55 s.
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto times = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  auto timesMu = std::make_shared<std::mutex>();
  server_->SetHandler("GET", "/tarsk/api/heart-beat", [=](const server::RecordedRequest&) {
    {
      std::lock_guard lock(*timesMu);
      times->push_back(std::chrono::steady_clock::now());
    }
    if (answered->fetch_add(1) < 2) return server::Reply(404);
    return server::Reply(200, R"({"nextInterval": 55000})");
  });
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLog("Started successfully")) << Log() << ReadAll(root_ / "console");

  auto pings = Pings();
  ASSERT_EQ(pings.size(), 3u) << Log();
  EXPECT_FALSE(pings[0].tls);
  EXPECT_TRUE(pings[1].tls);
  EXPECT_FALSE(pings[2].tls);
  for (const auto& p : pings) {
    EXPECT_EQ(Param(p, "seq_no"), "0");
    EXPECT_EQ(Param(p, "index"), "0");
    EXPECT_EQ(Param(p, "virt_type"), "kvm");
    EXPECT_EQ(Param(p, "cold_start"), "true");
    EXPECT_EQ(ParamCount(p), 11u) << p.query;
  }
  ASSERT_TRUE(WaitForLog("Execute action[SelectAvailableChannel] after network recover")) << Log();
  EXPECT_EQ(Log().find("Retry"), std::string::npos) << "a 404 is not retried";

  // The next ping comes on the timer 55 s after the answer (the timer's own interval is
  // 60 s), over http again, with the six parameters of an acknowledged agent.
  ASSERT_TRUE(agentrun::WaitUntil([&] { return Pings().size() >= 4; }, 90s)) << Log();
  pings = Pings();
  EXPECT_FALSE(pings[3].tls);
  EXPECT_EQ(Param(pings[3], "seq_no"), "1");
  EXPECT_EQ(Param(pings[3], "index"), "1");
  EXPECT_EQ(ParamCount(pings[3]), 6u) << pings[3].query;
  {
    std::lock_guard lock(*timesMu);
    auto gap = (*times)[3] - (*times)[2];
    EXPECT_GE(gap, 54900ms);
    EXPECT_LT(gap, 59500ms) << "the server's interval, not the timer's first one";
  }

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace morvex::heartbeat
