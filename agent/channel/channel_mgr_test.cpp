#include "agent/channel/channel_mgr.h"

#include <gtest/gtest.h>

#include "agent/channel/test_support.h"

namespace morvex::channel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeChannel;

class ChannelMgrTest : public testsupport::ServerTest {
 protected:
  // A manager over [virtio_, ws_] checking every checkInterval.
  std::unique_ptr<ChannelMgr> Manager(std::chrono::milliseconds checkInterval = 1h) {
    ChannelMgr::Options o;
    o.checkInterval = checkInterval;
    o.channels = [this](OnReceiveMsg) {
      return std::vector<std::shared_ptr<IChannel>>{virtio_, ws_};
    };
    return std::make_unique<ChannelMgr>(o);
  }
  bool WaitForReports(size_t n) {
    return Eventually([&] { return Reports().size() >= n; });
  }

  std::shared_ptr<FakeChannel> virtio_ = std::make_shared<FakeChannel>(kChannelGshell);
  std::shared_ptr<FakeChannel> ws_ = std::make_shared<FakeChannel>(kChannelWebsocket);
};

TEST_F(ChannelMgrTest, InitStartsTheFirstSupportedChannelThatStarts) {
  struct Case {
    std::string name;
    bool virtioSupported, virtioStarts, wsSupported, wsStarts;
    int want;  // the active type, 0 for "No available channel"
  } cases[] = {
      {"virtio first", true, true, true, true, kChannelGshell},
      {"virtio not supported", false, true, true, true, kChannelWebsocket},
      {"virtio fails to start", true, false, true, true, kChannelWebsocket},
      {"nothing starts", true, false, true, false, 0},
      {"nothing supported", false, true, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virtio_ = std::make_shared<FakeChannel>(kChannelGshell);
    ws_ = std::make_shared<FakeChannel>(kChannelWebsocket);
    virtio_->supported = c.virtioSupported;
    virtio_->startWorks = c.virtioStarts;
    ws_->supported = c.wsSupported;
    ws_->startWorks = c.wsStarts;
    auto m = Manager();
    EXPECT_EQ(m->GetCurrentChannelType(), 0) << "before any selection";
    ::testing::internal::CaptureStdout();
    auto r = m->Init(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m->GetCurrentChannelType(), c.want);
    if (c.want == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "No available channel");
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(out.find("start refused\n") != std::string::npos,
              (c.virtioSupported && !c.virtioStarts) || (c.wsSupported && !c.wsStarts))
        << out;
    EXPECT_EQ(ws_->starts, c.want == kChannelGshell || !c.wsSupported ? 0 : 1);
  }
  EXPECT_TRUE(Reports().empty()) << "Init reports nothing";
}

TEST_F(ChannelMgrTest, FailedStartSendsTheChannelmgrEvent) {
  virtio_->supported = false;
  ws_->supported = false;
  auto m = Manager();
  StartChannelMgr(*m);
  ASSERT_TRUE(Eventually([&] { return !Events("agent.channel.failed").empty(); }));
  auto e = Events("agent.channel.failed")[0];
  EXPECT_EQ(e["subCategory"], "channelmgr");
  EXPECT_EQ(e["type"], "channelmgr");
  EXPECT_EQ(e["errormsg"], "No available channel");
}

TEST_F(ChannelMgrTest, ReportedSelections) {
  struct Case {
    std::string name;
    bool wsWorking;
    bool wsSupported;
    bool unreported;
    std::string info;  // "" for nothing sent
    std::string type;
  } cases[] = {
      {"web socket already working", true, true, false, "success: Current channel is 2",
       "websocket"},
      {"web socket opened", false, true, false, "success: Current channel is 2", "websocket"},
      {"no channel", false, false, false, "fail:No available channel", "unknown"},
      {"no channel, unreported", false, false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    virtio_ = std::make_shared<FakeChannel>(kChannelGshell);
    virtio_->supported = false;
    ws_ = std::make_shared<FakeChannel>(kChannelWebsocket);
    ws_->supported = false;
    auto m = Manager();
    (void)m->Init(nullptr);  // nothing supported yet
    ws_->supported = c.wsSupported;
    ws_->SetWorking(c.wsWorking);
    auto r = m->SelectAvailableChannelAndReport("switch_channel_in_wsk", c.unreported);
    EXPECT_EQ(bool(r), c.wsSupported);
    EXPECT_EQ(ws_->starts, c.wsSupported && !c.wsWorking ? 1 : 0);
    if (c.info.empty()) {
      EXPECT_TRUE(Reports().empty());
      continue;
    }
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(std::string("switch_channel_in_wsk"), c.info));
    ASSERT_TRUE(Eventually([&] { return Events("agent.channel.switch").size() == 1; }));
    auto e = Events("agent.channel.switch")[0];
    EXPECT_EQ(e["subCategory"], "");
    EXPECT_EQ(e["type"], c.type);
    EXPECT_EQ(e["reportType"], "switch_channel_in_wsk");
    EXPECT_EQ(e["info"], c.info);
  }
}

TEST_F(ChannelMgrTest, ExcludedTypeIsSkippedInBothPasses) {
  auto m = Manager();
  ASSERT_TRUE(m->Init(nullptr));
  ASSERT_EQ(m->GetCurrentChannelType(), kChannelGshell);
  ASSERT_TRUE(m->SelectAvailableChannel(kChannelGshell));
  EXPECT_EQ(m->GetCurrentChannelType(), kChannelWebsocket);
  EXPECT_EQ(ws_->starts, 1);
  ws_->supported = false;
  auto r = m->SelectAvailableChannel(kChannelGshell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "No available channel");
  EXPECT_EQ(m->GetCurrentChannelType(), kChannelWebsocket) << "the active channel stays";
}

// The check finds the virtio channel in use while the web socket also works: the socket
// is stopped, nothing is reported.
TEST_F(ChannelMgrTest, CheckStopsTheWebSocketWhenVirtioWorks) {
  virtio_->supported = false;
  auto m = Manager(20ms);
  ASSERT_TRUE(m->Init(nullptr));
  ASSERT_EQ(m->GetCurrentChannelType(), kChannelWebsocket);
  virtio_->supported = true;
  virtio_->SetWorking(true);
  ASSERT_TRUE(Eventually([&] { return ws_->stops >= 1; }));
  EXPECT_EQ(m->GetCurrentChannelType(), kChannelGshell);
  EXPECT_FALSE(ws_->IsWorking());
  int queries = virtio_->supportQueries;
  ASSERT_TRUE(Eventually([&] { return virtio_->supportQueries > queries + 1; }));
  m->Stop();
  EXPECT_EQ(ws_->stops, 1) << "a stopped socket is not stopped again";
  EXPECT_TRUE(Reports().empty());
}

// The check finds the virtio channel not supported: a selection under
// "switch_channel_in_timer", reported though it keeps the channel in use.
TEST_F(ChannelMgrTest, CheckSelectsAndReportsWhenVirtioIsNotSupported) {
  virtio_->supported = false;
  auto m = Manager(20ms);
  ASSERT_TRUE(m->Init(nullptr));
  ASSERT_TRUE(WaitForReports(1));
  m->Stop();
  auto reports = Reports();
  EXPECT_EQ(reports[0], std::make_pair(std::string("switch_channel_in_timer"),
                                       std::string("success: Current channel is 2")));
  EXPECT_EQ(ws_->starts, 1) << "the working socket is not opened again";
}

TEST_F(ChannelMgrTest, CheckWithoutAnyChannelReportsTheFailure) {
  virtio_->supported = false;
  ws_->supported = false;
  auto m = Manager(20ms);
  ASSERT_FALSE(m->Init(nullptr));
  ASSERT_TRUE(WaitForReports(1));
  m->Stop();
  EXPECT_EQ(Reports()[0], std::make_pair(std::string("switch_channel_in_timer"),
                                         std::string("fail:No available channel")));
}

TEST_F(ChannelMgrTest, NetworkRecoveryResetsTheSocketAndReports) {
  virtio_->supported = false;
  auto m = Manager();
  m->OnNetworkRecover();  // before Init: no socket to reset, a failed selection reported
  ASSERT_TRUE(m->Init(nullptr));
  m->OnNetworkRecover();
  EXPECT_EQ(ws_->resets, 1);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("select_available_chan_when_net_recover"),
                                       std::string("fail:No available channel")));
  EXPECT_EQ(reports[1], std::make_pair(std::string("select_available_chan_when_net_recover"),
                                       std::string("success: Current channel is 2")));
}

// On a managed instance the start-up makes the virtio channel but never opens it.
TEST_F(ChannelMgrTest, ManagedInstanceStartsNoVirtioChannel) {
  MakeManaged();
  TryStartGshellChannel();
  EXPECT_EQ(log_->Count("TryStartGshellChannel"), 0u) << log_->Text();
  EXPECT_EQ(log_->Count("gshell"), 0u) << log_->Text();
}

}  // namespace
}  // namespace morvex::channel
