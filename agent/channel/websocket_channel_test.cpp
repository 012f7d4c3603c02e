#include "agent/channel/websocket_channel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "agent/channel/test_support.h"
#include "common/httpbase/user_agent.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/websocket/websocket.h"
#include "testing/server/fake_server.h"

namespace morvex::channel {
namespace {

using namespace std::chrono_literals;
using util::testsupport::FixedCAProvider;
using util::testsupport::FixedServerProvider;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;

// What the channel handed to its callback, and the replies it is to give.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> got;
  std::function<std::string(const std::string&)> reply = [](const std::string& m) {
    return "accept:" + m;
  };

  OnReceiveMsg Callback() {
    return [this](const std::string& msg, int type) {
      std::function<std::string(const std::string&)> r;
      {
        std::lock_guard lock(mu);
        got.emplace_back(msg, type);
        r = reply;
      }
      return r(msg);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

class WebSocketChannelTest : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server_.EnableWebSocket(kNotifyServerPath);
    UseServer(server_.HostPort(), {server_.CA().CertPem()});
    options_.readRetryWait = 50ms;
    options_.switchRetryWait = 20ms;
    options_.select = [this](const std::string& reason, bool unreported) -> base::Result<void> {
      std::function<base::Result<void>()> next;
      {
        std::lock_guard lock(mu_);
        selections_.push_back(reason + (unreported ? " unreported" : " reported"));
        next = onSelect_;
      }
      cv_.notify_all();
      return next ? next() : base::Fail(base::Error("No available channel"));
    };
    options_.currentChannelType = [] { return kChannelWebsocket; };
    options_.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }

  void TearDown() override {
    if (channel_) (void)channel_->StopChannel();
    unsetenv("MORVEX_PELLON_PROXY");
    ServerTest::TearDown();
  }

  void UseServer(const std::string& hostPort, const std::vector<std::string>& caPems) {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    requester::RootCAProviders cas;
    for (size_t i = 0; i < caPems.size(); ++i) {
      cas.push_back(std::make_shared<FixedCAProvider>("CA" + std::to_string(i), caPems[i]));
    }
    requester::SetRootCAProviders(cas);
    requester::SetAPIServerProviders({std::make_shared<FixedServerProvider>(
        hostPort, requester::HttpHeaders{{"x-vyq-special-region", "code-1"},
                                         {"X-VYQ-MANAGED-INSTANCE", "mi-1"}})});
  }

  std::shared_ptr<WebSocketChannel> Make() {
    channel_ = NewWebsocketChannel(inbox_.Callback(), options_);
    return channel_;
  }

  void Advance(std::chrono::seconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

  std::vector<nlohmann::json> FailEvents() const { return Events("agent.channel.failed"); }

  // The first log line holding the piece, or "".
  std::string LogLine(const std::string& piece) const {
    std::string log = log_->Text();
    size_t at = log.find(piece);
    if (at == std::string::npos) return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  }

  std::vector<std::string> Selections() {
    std::lock_guard lock(mu_);
    return selections_;
  }

  // The next message the agent sent, with its kind.
  static std::optional<server::WebSocketMessage> Next(server::WebSocketPeer& peer) {
    return peer.ReceiveMessage(30s);
  }

  Inbox inbox_;
  WebSocketChannelOptions options_;
  std::shared_ptr<WebSocketChannel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> selections_;
  std::function<base::Result<void>()> onSelect_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(WebSocketChannelTest, ConnectsWithItsHeadersAndAnswersEachMessageAsText) {
  auto ch = Make();
  EXPECT_EQ(ch->GetChannelType(), kChannelWebsocket);
  EXPECT_FALSE(ch->IsWorking());
  EXPECT_TRUE(ch->IsSupported());
  ASSERT_TRUE(ch->StartChannel());
  EXPECT_TRUE(ch->IsWorking());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);

  const server::RecordedRequest& req = peer->Request();
  EXPECT_EQ(req.path, "/tarsk/notify_server");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.HeaderValue("User-Agent"), httpbase::UserAgentValue());
  std::vector<std::string> extraNames;
  for (const auto& h : req.headers) {
    if (h.name.rfind("X-", 0) == 0 || h.name.rfind("x-", 0) == 0) extraNames.push_back(h.name);
  }
  EXPECT_EQ(extraNames,
            (std::vector<std::string>{"X-Vyq-Managed-Instance", "X-Vyq-Special-Region"}));
  EXPECT_EQ(req.HeaderValue("X-Vyq-Special-Region"), "code-1");

  // Text and binary messages both reach the callback as text; every reply goes as text.
  peer->Send("kick_vm task run t-1", /*binary=*/false);
  auto reply = Next(*peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "accept:kick_vm task run t-1");
  EXPECT_FALSE(reply->binary);
  peer->Send(std::string("kick_vm\0x", 9), /*binary=*/true);
  reply = Next(*peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, std::string("accept:kick_vm\0x", 16));
  EXPECT_FALSE(reply->binary);

  // An empty reply sends nothing; a ping or a close frame from the server never reaches the
  // callback.
  inbox_.reply = [](const std::string& m) { return m == "quiet" ? "" : "re:" + m; };
  peer->Send("quiet", false);
  peer->SendPing("hello");
  peer->Send("loud", false);
  reply = Next(*peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "re:loud");
  {
    std::lock_guard lock(inbox_.mu);
    ASSERT_EQ(inbox_.got.size(), 4u);
    EXPECT_EQ(inbox_.got[0], (std::pair<std::string, int>{"kick_vm task run t-1", 2}));
    EXPECT_EQ(inbox_.got[2].first, "quiet");
  }
  EXPECT_TRUE(Eventually([&] { return peer->PingsReceived() >= 1; })) << "the first ping at once";

  const std::string url = "wss://" + server_.HostPort() + "/tarsk/notify_server";
  const std::string urlField = "url=\"" + url + "\"";
  EXPECT_NE(LogLine("msg=\"Start websocket channel ok! url:" + url + "\"").find(urlField),
            std::string::npos)
      << log_->Text();
  EXPECT_NE(LogLine("msg=\"wsk recv: kick_vm task run t-1\"").find(urlField), std::string::npos)
      << log_->Text();
  std::string pingLine = LogLine("msg=\"WebsocketChannel: ping...\"");
  EXPECT_FALSE(pingLine.empty());
  EXPECT_EQ(pingLine.find("url="), std::string::npos) << pingLine;

  // Stop: the connection goes, the reader ends by itself.
  ASSERT_TRUE(ch->StopChannel());
  EXPECT_FALSE(ch->IsWorking());
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(Eventually([&] { return log_->Count("websocket channel is closed") == 1; }))
      << log_->Text();
  EXPECT_EQ(log_->Count("close websocket channel"), 1u);
  EXPECT_EQ(inbox_.Count(), 4u);
  EXPECT_TRUE(ch->StopChannel()) << "stopping twice is harmless";
  EXPECT_TRUE(FailEvents().empty());
}

TEST_F(WebSocketChannelTest, ThroughAProxyTheExtraHeadersGoOnlyInsideTheTunnel) {
  server::ConnectProxy proxy;
  setenv("MORVEX_PELLON_PROXY", ("http://" + proxy.HostPort()).c_str(), 1);
  const std::string host = "fake-server.test:" + std::to_string(server_.Port());
  UseServer(host, {server_.CA().CertPem()});
  auto ch = Make();
  ASSERT_TRUE(ch->StartChannel());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Request().HeaderValue("X-Vyq-Managed-Instance"), "mi-1");
  EXPECT_EQ(peer->Request().HeaderValue("Host"), host);

  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, host);
  for (const auto& h : requests[0].headers) {
    EXPECT_TRUE(h.name == "Host") << h.name << ": " << h.value;
  }
  peer->Send("kick_vm", false);
  auto reply = Next(*peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "accept:kick_vm");
}

TEST_F(WebSocketChannelTest, AStartWhileWorkingReplacesTheConnection) {
  auto ch = Make();
  ASSERT_TRUE(ch->StartChannel());
  auto first = server_.WaitWebSocket();
  ASSERT_TRUE(first);
  ASSERT_TRUE(ch->StartChannel());
  auto second = server_.WaitWebSocket();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->WaitClosed());
  second->Send("kick_vm", false);
  auto reply = Next(*second);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "accept:kick_vm");
  EXPECT_TRUE(Eventually([&] { return log_->Count("websocket channel is closed") == 1; }))
      << "the first reader ended";
}

TEST_F(WebSocketChannelTest, ADroppedConnectionIsGivenUpAfterFiveReadsAndTheSwitchReconnects) {
  options_.pingInterval = 20ms;
  auto ch = Make();
  // The first selection fails; the second starts this channel again, as the manager would.
  int attempts = 0;
  onSelect_ = [&]() -> base::Result<void> {
    if (++attempts == 1) return base::Fail(base::Error("No available channel"));
    return ch->StartChannel();
  };
  ASSERT_TRUE(ch->StartChannel());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Eventually([&] { return peer->PingsReceived() >= 1; }));
  peer->Drop();

  auto again = server_.WaitWebSocket();
  ASSERT_TRUE(again) << log_->Text();
  EXPECT_TRUE(Eventually([&] { return ch->IsWorking(); }));
  again->Send("kick_vm", false);
  auto reply = Next(*again);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "accept:kick_vm");

  EXPECT_EQ(Selections(), (std::vector<std::string>{"switch_channel_in_wsk unreported",
                                                    "switch_channel_in_wsk unreported"}));
  std::string log = log_->Text();
  for (int n = 1; n <= 4; ++n) {
    EXPECT_NE(log.find("Retried times: " + std::to_string(n) + ", MessageType: -1, Error: "),
              std::string::npos)
        << n << "\n"
        << log;
  }
  EXPECT_EQ(log_->Count("Retried times: 5"), 0u);
  EXPECT_EQ(log_->Count("Reach the retry limit for receive messages. Error: "), 1u);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "switch_channel_in_wsk");
  EXPECT_EQ(reports[0].second.rfind("start:websocket read", 0), 0u) << reports[0].second;
  // The pinger of the broken connection failed once and ended.
  ASSERT_TRUE(Eventually([&] { return !FailEvents().empty(); }));
  auto events = FailEvents();
  ASSERT_EQ(events.size(), 1u) << events[0].dump();
  EXPECT_EQ(events[0]["subCategory"], "ws");
  EXPECT_EQ(events[0]["type"], "websocket");
  EXPECT_EQ(
      events[0]["errormsg"].get<std::string>().rfind("Error while sending websocket ping: ", 0),
      0u);
  EXPECT_EQ(log_->Count("Error while sending websocket ping: "), 1u);
}

TEST_F(WebSocketChannelTest, TheSwitchGivesUpAfterFiveFailedSelections) {
  auto ch = Make();
  ASSERT_TRUE(ch->StartChannel());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  // A close frame ends the connection like a broken one and never reaches the callback.
  peer->SendClose();
  ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; })) << log_->Text();
  EXPECT_FALSE(ch->IsWorking());
  EXPECT_EQ(inbox_.Count(), 0u);
  EXPECT_EQ(Selections().size(), 5u);
  EXPECT_EQ(Reports()[1], (std::pair<std::string, std::string>{"switch_channel_in_wsk",
                                                               "fail: no available channel"}));
  ASSERT_TRUE(Eventually([&] { return Events("agent.channel.switch").size() == 1; }));
  auto sw = Events("agent.channel.switch")[0];
  EXPECT_EQ(sw["type"], "websocket");
  EXPECT_EQ(sw["reportType"], "switch_channel_in_wsk");
  EXPECT_EQ(sw["info"], "fail: no available channel");
}

TEST_F(WebSocketChannelTest, FailedStartsCoolDown) {
  server_.RefuseWebSockets(true);
  const std::string url = "wss://" + server_.HostPort() + "/tarsk/notify_server";
  auto ch = Make();
  auto first = ch->StartChannel();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "websocket: bad handshake");
  EXPECT_FALSE(ch->IsWorking());

  Advance(10s);
  auto calming = ch->StartChannel();
  ASSERT_FALSE(calming);
  EXPECT_EQ(calming.error().Message(), "ws channel is calming down");

  Advance(51s);
  EXPECT_FALSE(ch->StartChannel());
  EXPECT_EQ(log_->Count("ws channel is not calm anymore"), 1u);
  EXPECT_EQ(log_->Count("certificate error"), 0u) << "a refusal is no certificate error";

  // Two upgrades only; the events come in order, none for the calming start.
  EXPECT_EQ(server_.RequestsTo(kNotifyServerPath).size(), 2u);
  ASSERT_TRUE(Eventually([&] { return FailEvents().size() == 2; }));
  const std::string text = "dial ws channel errror:websocket: bad handshake, url=" + url +
                           ", wss dial failed 1 times consecutivly, need calm down 60 second";
  for (const auto& e : FailEvents()) {
    EXPECT_EQ(e, nlohmann::json({{"errmsg", text}, {"type", "websocket"}, {"subCategory", "ws"}}));
  }

  // The network came back: the counter is forgotten and the next start dials at once.
  ch->ResetFailedCount();
  server_.RefuseWebSockets(false);
  EXPECT_TRUE(ch->StartChannel());
  ASSERT_TRUE(ch->StopChannel());

  // With room for two failures the first one does not calm the channel down.
  SetWssCoolDown({2, 30});
  server_.RefuseWebSockets(true);
  EXPECT_FALSE(ch->StartChannel());
  EXPECT_FALSE(ch->StartChannel());
  auto third = ch->StartChannel();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "ws channel is calming down");
  ASSERT_TRUE(Eventually([&] { return FailEvents().size() == 4; }));
  EXPECT_EQ(FailEvents()[2]["errmsg"],
            "dial ws channel errror:websocket: bad handshake, url=" + url);
  EXPECT_EQ(FailEvents()[3]["errmsg"],
            "dial ws channel errror:websocket: bad handshake, url=" + url +
                ", wss dial failed 2 times consecutivly, need calm down 30 second");
}

TEST_F(WebSocketChannelTest, AnUntrustedCertificateWalksToTheCandidateThatWorks) {
  UseServer(server_.HostPort(), {server_.CA().CertPem(), server_.SecondCA().CertPem()});
  server_.UseSecondCA();
  auto ch = Make();
  ASSERT_TRUE(ch->StartChannel()) << log_->Text();
  ASSERT_TRUE(server_.WaitWebSocket());
  EXPECT_EQ(server_.FailedHandshakes(), 2u) << "the first dial and the first candidate";
  EXPECT_EQ(log_->Count("certificate error, reload certificate and retry"), 1u);
  EXPECT_EQ(log_->Count("certificate updated"), 1u);
  // The failure of the first candidate is told even though the second one worked.
  ASSERT_TRUE(Eventually([&] { return FailEvents().size() == 1; }));
  EXPECT_EQ(FailEvents()[0]["errmsg"].get<std::string>().rfind(
                "dial ws channel errror:tls handshake: ", 0),
            0u)
      << FailEvents()[0].dump();

  // The pool that worked is the process's from now on.
  websocket::DialOptions dial;
  dial.url = "wss://" + server_.HostPort() + kNotifyServerPath;
  dial.roots = requester::GetRootCAs(log::GetLogger());
  EXPECT_TRUE(websocket::Connection::Dial(dial));
}

TEST_F(WebSocketChannelTest, ACrashWhileHandlingAMessageEndsTheReaderOnly) {
  inbox_.reply = [](const std::string&) -> std::string { throw std::runtime_error("boom"); };
  auto ch = Make();
  ASSERT_TRUE(ch->StartChannel());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  peer->Send("kick_vm", false);
  EXPECT_TRUE(peer->WaitClosed()) << log_->Text();
  EXPECT_TRUE(Eventually([&] { return !ch->IsWorking(); }));
  EXPECT_EQ(log_->Count("WebsocketChannel  run panic: boom"), 1u) << log_->Text();
  // A later start serves again.
  inbox_.reply = [](const std::string& m) { return "ok:" + m; };
  ASSERT_TRUE(ch->StartChannel());
  auto again = server_.WaitWebSocket();
  ASSERT_TRUE(again);
  again->Send("kick_vm", false);
  auto reply = Next(*again);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "ok:kick_vm");
}

TEST_F(WebSocketChannelTest, AReplyTheServerDoesNotTakeFailsInTimeAndTheConnectionIsGivenUp) {
  // Long enough that a reply the server takes is never cut short on a loaded machine.
  options_.writeTimeout = 2s;
  options_.pingInterval = 1h;
  // Moderate replies, many more in all than the client's send buffer and the stalled
  // server's receive buffer hold: one of them stalls, and its failure event stays small.
  const std::string fill(64 * 1024, 'x');
  constexpr int kFills = 256;
  inbox_.reply = [&](const std::string& m) { return m == "fill" ? fill : "accept:" + m; };
  auto ch = Make();
  ASSERT_TRUE(ch->StartChannel());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  // The first ping is through, so that only replies are written from here on.
  ASSERT_TRUE(Eventually([&] { return peer->PingsReceived() >= 1; }));
  peer->StopReading();  // after the next message
  peer->Send("kick_vm", false);
  auto accepted = Next(*peer);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->data, "accept:kick_vm");
  for (int i = 0; i < kFills; ++i) peer->Send("fill", false);

  ASSERT_TRUE(Eventually([&] { return !FailEvents().empty(); }, 60s)) << log_->Text();
  const std::string written = FailEvents()[0]["errormsg"].get<std::string>();
  EXPECT_EQ(written.rfind("websocket writing err:", 0), 0u) << written.substr(0, 200);
  EXPECT_TRUE(written.ends_with(", content=" + fill)) << written.substr(0, 200);
  // The broken connection is given up as any other.
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }, 60s)) << log_->Text();
  EXPECT_EQ(Reports()[0].first, "switch_channel_in_wsk");
  EXPECT_EQ(Reports()[0].second.rfind("start:websocket read", 0), 0u) << Reports()[0].second;
  EXPECT_FALSE(ch->IsWorking());
  // The switch (no selection succeeds here) has ended.
  EXPECT_TRUE(Eventually([&] { return Reports().size() == 2; }, 60s)) << log_->Text();
  // One write failed; the failed write broke the connection, so no later one was tried.
  EXPECT_EQ(FailEvents().size(), 1u);
}

TEST_F(WebSocketChannelTest, AHugeMessageLeavesAShortLogLine) {
  auto ch = Make();
  inbox_.reply = [](const std::string&) { return "ok"; };
  ASSERT_TRUE(ch->StartChannel());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  const std::string message = "kick_vm task run " + std::string((4 << 20) - 1024, 'x');
  peer->Send(message, false);
  auto reply = Next(*peer);
  ASSERT_TRUE(reply);
  std::string line = LogLine("wsk recv: kick_vm task run xxx");
  EXPECT_LT(line.size(), 1024u) << line.substr(0, 1024);
  EXPECT_NE(line.find("length=" + std::to_string(message.size())), std::string::npos)
      << line.substr(0, 1024);
  (void)ch->StopChannel();
}

TEST_F(WebSocketChannelTest, AVerifyCodeReachesNeitherTheLogNorTheWriteFailureEvent) {
  auto ch = Make();
  // The reply cannot be written: the channel is stopped while the message is handled.
  inbox_.reply = [&](const std::string& m) {
    (void)ch->StopChannel();
    return "accept:" + m;
  };
  ASSERT_TRUE(ch->StartChannel());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  peer->Send("kick_vm verify S3CRET-CODE", false);
  ASSERT_TRUE(Eventually([&] { return !FailEvents().empty(); })) << log_->Text();
  auto e = FailEvents()[0];
  EXPECT_EQ(e["errormsg"],
            "websocket writing err:websocket: connection is closed, content=accept:kick_vm verify");
  EXPECT_EQ(e["type"], "websocket");
  EXPECT_NE(log_->Text().find("wsk recv: kick_vm verify"), std::string::npos) << log_->Text();
  EXPECT_EQ(log_->Text().find("S3CRET"), std::string::npos) << log_->Text();
  for (const auto& r : server_.RequestsTo(testsupport::kMetricsPath)) {
    EXPECT_EQ(r.body.find("S3CRET"), std::string::npos) << r.body;
  }
}

TEST_F(WebSocketChannelTest, WithoutAServerHostItIsNotSupportedAndCannotStart) {
  requester::ResetForTest();
  util::ResetInstanceFactsForTest();
  requester::SetAPIServerProviders(
      {std::make_shared<FixedServerProvider>(base::Fail(base::Error("no host")))});
  auto ch = Make();
  EXPECT_FALSE(ch->IsSupported());
  EXPECT_EQ(log_->Count("level=error msg=\"websocket channel not supported\""), 1u) << log_->Text();
  auto started = ch->StartChannel();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "No available host");
  EXPECT_TRUE(server_.Requests().empty());

  // Events go out one at a time in order: once a later one arrived, none is left in flight.
  UseServer(server_.HostPort(), {server_.CA().CertPem()});
  server_.RefuseWebSockets(true);
  EXPECT_FALSE(ch->StartChannel());
  ASSERT_TRUE(Eventually([&] { return FailEvents().size() == 1; }));
}

}  // namespace
}  // namespace morvex::channel
