#include "agent/channel/gshell_channel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/channel/channel_mgr.h"
#include "agent/channel/test_support.h"
#include "base/fd.h"
#include "base/wraptask.h"
#include "testing/pty/pty.h"

namespace morvex::channel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeChannel;
using testsupport::kGshellPath;
namespace fs = std::filesystem;

std::string Sync(int id) {
  return R"({"execute":"guest-sync","arguments":{"id":)" + std::to_string(id) + "}}";
}
std::string SyncReply(int id) { return R"({"return":)" + std::to_string(id) + "}\n"; }

// The virtio port is a raw pseudo-terminal, found through a sysfs tree in root_.
class GshellChannelTest : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ResetGshellMaxFrequencyForTest();
    ASSERT_TRUE(pty_.MakeRaw());
    options_.portPath = (root_ / "dev" / "virtio-ports" / "org.qemu.guest_agent.0").string();
    options_.sysfsDir = (root_ / "sys").string() + "/";
    options_.devDir = (root_ / "dev").string() + "/";
    options_.readInterval = 5ms;
    options_.switchPause = 10ms;
    options_.switchRetryPause = 10ms;
    fs::create_directories(root_ / "dev");
    PortEntry("vport1p2", "org.qemu.guest_agent.0\n");
    fs::create_symlink(pty_.SlavePath(), root_ / "dev" / "vport1p2");
  }
  void TearDown() override {
    // The channel ends before the manager it calls.
    if (channel_) channel_->Shutdown();
    manager_.reset();
    ResetGshellMaxFrequencyForTest();
    ServerTest::TearDown();
  }

  void PortEntry(const std::string& entry, const std::string& name) {
    fs::create_directories(root_ / "sys" / entry);
    std::ofstream(root_ / "sys" / entry / "name") << name;
  }
  // A channel answering with the real dispatch, and the manager holding it and `other`.
  void MakeChannel(OnReceiveMsg callback = OnRecvMsg) {
    if (channel_) channel_->Shutdown();
    ChannelMgr::Options o;
    o.channels = [this](OnReceiveMsg) {
      return std::vector<std::shared_ptr<IChannel>>{channel_, other_};
    };
    manager_ = std::make_unique<ChannelMgr>(o);
    options_.manager = manager_.get();
    channel_ = std::make_shared<GshellChannel>(std::move(callback), options_);
  }
  void Send(const std::string& message) { ASSERT_TRUE(base::WriteAll(pty_.Master(), message)); }
  // Sends the command and reads its reply.
  std::string Exchange(int id) {
    Send(Sync(id));
    return pty_.Read(SyncReply(id).size());
  }

  testing_pty::PtyPair pty_;
  GshellOptions options_;
  std::unique_ptr<ChannelMgr> manager_;
  std::shared_ptr<FakeChannel> other_ = std::make_shared<FakeChannel>(kChannelWebsocket);
  std::shared_ptr<GshellChannel> channel_;
};

TEST_F(GshellChannelTest, PortSearch) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> setUp;
    std::string want;  // relative to root, "" for not found
  } cases[] = {
      {"the named port wins",
       [](const fs::path& r) {
         fs::create_directories(r / "dev" / "virtio-ports");
         std::ofstream(r / "dev" / "virtio-ports" / "org.qemu.guest_agent.0");
       },
       "dev/virtio-ports/org.qemu.guest_agent.0"},
      {"first matching vport entry in name order",
       [](const fs::path& r) {
         fs::create_directories(r / "sys" / "vport0p1");
         std::ofstream(r / "sys" / "vport0p1" / "name") << "org.qemu.other.0\n";
         fs::create_directories(r / "sys" / "vport0p0");  // no name file: skipped
         fs::create_directories(r / "sys" / "vport2p1");
         std::ofstream(r / "sys" / "vport2p1" / "name") << "  org.qemu.guest_agent.0 \n";
         fs::create_directories(r / "sys" / "vport1p2");
         std::ofstream(r / "sys" / "vport1p2" / "name") << "org.qemu.guest_agent.0\n";
       },
       "dev/vport1p2"},
      {"only vport entries count",
       [](const fs::path& r) {
         fs::create_directories(r / "sys" / "hvc0");
         std::ofstream(r / "sys" / "hvc0" / "name") << "org.qemu.guest_agent.0\n";
       },
       ""},
      {"the name must match whole",
       [](const fs::path& r) {
         fs::create_directories(r / "sys" / "vport1p1");
         std::ofstream(r / "sys" / "vport1p1" / "name") << "org.qemu.guest_agent.00\n";
       },
       ""},
      {"no sysfs directory", [](const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path r = root_ / "search";
    fs::remove_all(r);
    fs::create_directories(r);
    c.setUp(r);
    GshellOptions o;
    o.portPath = (r / "dev" / "virtio-ports" / "org.qemu.guest_agent.0").string();
    o.sysfsDir = (r / "sys").string() + "/";
    o.devDir = (r / "dev").string() + "/";
    auto found = getGshellPath(o);
    if (c.want.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Errno(), ENOENT);
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(*found, (r / c.want).string());
    }
  }
  EXPECT_NE(log_->Text().find("gshell path not found"), std::string::npos);
  EXPECT_NE(log_->Text().find("read dir `" + (root_ / "search" / "sys").string()),
            std::string::npos);
}

TEST_F(GshellChannelTest, AnswersJsonCommandsOnThePortFoundThroughSysfs) {
  PortEntry("hvc0", "org.qemu.guest_agent.0\n");
  MakeChannel();
  ASSERT_TRUE(channel_->StartChannel());
  EXPECT_TRUE(channel_->IsWorking());
  EXPECT_NE(log_->Text().find("open gshell ok: " + options_.devDir + "vport1p2"), std::string::npos)
      << log_->Text();
  EXPECT_EQ(Exchange(42), SyncReply(42));
  EXPECT_EQ(Exchange(7), SyncReply(7));
  EXPECT_EQ(log_->Count("write:"), 2u) << log_->Text();
  // Starting again while working changes nothing.
  ASSERT_TRUE(channel_->StartChannel());
  EXPECT_EQ(Exchange(8), SyncReply(8));
}

// No descriptor for the channel's stop event: the channel is still made (the start-up does
// not fail), its start fails, and a start once descriptors are free again works.
TEST_F(GshellChannelTest, NoDescriptorForTheStopEventFailsTheStartOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own memory checks need descriptors: with none left they report faults
  // that are not there.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot run with";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<base::UniqueFd> fill;
  {
    // Every descriptor taken: a low limit, filled up.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(::dup(0));
    ::close(static_cast<int>(low.rlim_cur));
    low.rlim_cur += 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) fill.emplace_back(fd);
  }
  std::optional<base::Result<void>> started;
  bool threw = false;
  try {
    MakeChannel();
    started = channel_->StartChannel();
  } catch (const std::exception&) {
    threw = true;
  }
  fill.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(threw);
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_FALSE(channel_->IsWorking());
  ASSERT_TRUE(channel_->StartChannel());
  EXPECT_EQ(Exchange(4), SyncReply(4));
}

// No thread for the reader: the start fails, the channel is not working, and a later start
// opens the port again.
TEST_F(GshellChannelTest, AReaderThatCannotStartFailsTheStart) {
  MakeChannel();
  base::FailTaskStartsForTest(true);
  auto started = channel_->StartChannel();
  base::FailTaskStartsForTest(false);
  ASSERT_FALSE(started);
  EXPECT_FALSE(channel_->IsWorking());
  ASSERT_TRUE(channel_->StartChannel());
  EXPECT_EQ(Exchange(3), SyncReply(3));
}

TEST_F(GshellChannelTest, ReadsAtMost2048BytesAtATime) {
  std::vector<size_t> sizes;
  std::mutex mu;
  MakeChannel([&](const std::string& m, int type) {
    EXPECT_EQ(type, kChannelGshell);
    std::lock_guard lock(mu);
    sizes.push_back(m.size());
    return std::string();
  });
  ASSERT_TRUE(channel_->StartChannel());
  Send(std::string(3000, 'x'));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    size_t total = 0;
    for (size_t s : sizes) total += s;
    return total == 3000;
  }));
  std::lock_guard lock(mu);
  EXPECT_GE(sizes.size(), 2u);
  for (size_t s : sizes) EXPECT_LE(s, kGshellReadSize);
}

TEST_F(GshellChannelTest, MissingPortFailsWithAnEventAndIsNotSupported) {
  fs::remove_all(root_ / "sys");
  MakeChannel();
  auto r = channel_->StartChannel();
  ASSERT_FALSE(r);
  EXPECT_FALSE(channel_->IsWorking());
  EXPECT_FALSE(channel_->IsSupported());
  ASSERT_TRUE(Eventually([&] { return Events("agent.channel.failed").size() == 2; }));
  auto e = Events("agent.channel.failed")[0];
  EXPECT_EQ(e["subCategory"], "gshell");
  EXPECT_EQ(e["type"], "gshell");
  EXPECT_EQ(e["filepath"], "");
  EXPECT_EQ(e["errormsg"], "open gshell failed:   error: " + r.error().Message());
  EXPECT_TRUE(server_.RequestsTo(kGshellPath).empty()) << "no support query without a port";
}

TEST_F(GshellChannelTest, SupportReplies) {
  struct Case {
    std::string name;
    server::Reply reply;
    bool supported;
    GshellFrequency frequency;
    WssCoolDown coolDown;
  } cases[] = {
      {"limit switched off",
       {200, R"({"gshellSupport":"true","throttlingConfig":{"maxKickVmCount":0}})"},
       true,
       {0, 0},
       {0, 0}},
      {"not wanted, no throttling", {200, R"({"gshellSupport":"false"})"}, false, {0, 0}, {0, 0}},
      {"every setting",
       {200, R"({"code":200,"gshellSupport":"true","instanceId":"i-1","requestId":"r","retry":0,)"
             R"("throttlingConfig":{"maxKickVmCount":3,"maxKickVmPeriod":7,)"
             R"("wssCoolDownCount":2,"wssCoolDownTime":30}})"},
       true,
       {3, 7},
       {2, 30}},
      {"unreadable reply changes nothing", {200, R"({"gshellSupport":true})"}, false, {}, {}},
      {"a number as text changes nothing",
       {200, R"({"gshellSupport":"true","throttlingConfig":{"maxKickVmCount":"10"}})"},
       false,
       {},
       {}},
      {"a number beyond int changes nothing",
       {200, R"({"gshellSupport":"true","throttlingConfig":{"maxKickVmCount":4294967296}})"},
       false,
       {},
       {}},
      {"negative numbers: the limit is off",
       {200, R"({"gshellSupport":"true","throttlingConfig":{"maxKickVmCount":-5,)"
             R"("maxKickVmPeriod":-1,"wssCoolDownCount":-1,"wssCoolDownTime":-1}})"},
       true,
       {0, -1},
       {-1, -1}},
      {"failing server changes nothing", {500, "down"}, false, {}, {}},
  };
  MakeChannel();
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetGshellMaxFrequencyForTest();
    SetWssCoolDown({});
    server_.ClearRequests();
    server_.SetReply("POST", kGshellPath, c.reply);
    EXPECT_EQ(channel_->IsSupported(), c.supported);
    auto f = GetGshellMaxFrequency();
    EXPECT_EQ(f.count, c.frequency.count);
    EXPECT_EQ(f.period, c.frequency.period);
    EXPECT_EQ(GetWssCoolDown().count, c.coolDown.count);
    EXPECT_EQ(GetWssCoolDown().seconds, c.coolDown.seconds);
    auto queries = server_.RequestsTo(kGshellPath);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].method, "POST");
    EXPECT_EQ(queries[0].body, "");
    EXPECT_EQ(queries[0].HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    // The support test opened the port; the reader answers whatever the server said.
    EXPECT_TRUE(channel_->IsWorking());
    ++id;
    EXPECT_EQ(Exchange(id), SyncReply(id));
  }
}

TEST_F(GshellChannelTest, ManagedInstanceNeverOpensThePort) {
  MakeManaged();
  MakeChannel();
  EXPECT_FALSE(channel_->IsSupported());
  EXPECT_FALSE(channel_->IsWorking());
  EXPECT_TRUE(server_.RequestsTo(kGshellPath).empty());
  // The manager then finds the web socket only.
  ASSERT_TRUE(manager_->Init(OnRecvMsg));
  EXPECT_EQ(manager_->GetCurrentChannelType(), kChannelWebsocket);
  EXPECT_FALSE(channel_->IsWorking());
}

// Eleven reads within the period open the other channel once; further reads within the
// next minute open nothing more.
TEST_F(GshellChannelTest, FrequencyLimitOpensTheOtherChannelOnce) {
  server_.SetReply("POST", kGshellPath,
                   {200, R"({"gshellSupport":"true","throttlingConfig":)"
                         R"({"maxKickVmCount":10,"maxKickVmPeriod":10,"wssCoolDownCount":1,)"
                         R"("wssCoolDownTime":60}})"});
  other_->supported = true;
  MakeChannel();
  ASSERT_TRUE(manager_->Init(OnRecvMsg));
  ASSERT_EQ(manager_->GetCurrentChannelType(), kChannelGshell);
  for (int id = 1; id <= 10; ++id) ASSERT_EQ(Exchange(id), SyncReply(id));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(other_->starts, 0);

  ASSERT_EQ(Exchange(11), SyncReply(11)) << "the eleventh reply is written";
  ASSERT_TRUE(Eventually([&] { return other_->starts == 1; }));
  ASSERT_TRUE(Eventually([&] { return manager_->GetCurrentChannelType() == kChannelWebsocket; }));
  EXPECT_TRUE(channel_->IsWorking()) << "the virtio channel keeps working";
  const std::string text =
      "gshell kick_vm has reached max frequency 10 times during 10 seconds, try to open "
      "no-gshell channel";
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            std::make_pair(std::string("switch_channel_in_gshell"), "start switch :" + text));
  EXPECT_NE(log_->Text().find("open other no-gshell channel[websocket] success"),
            std::string::npos);

  // The 12th and 13th reads are over the limit too, within the minute: nothing more.
  ASSERT_EQ(Exchange(12), SyncReply(12));
  ASSERT_EQ(Exchange(13), SyncReply(13));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(other_->starts, 1);
}

// Writing a reply fails: the reader ends and closes the port, then the switch asks the
// manager for another channel.
TEST_F(GshellChannelTest, WriteErrorEndsTheReaderAndSwitches) {
  struct Case {
    std::string name;
    bool otherWorks;
    std::string info;
  } cases[] = {
      {"the web socket takes over", true, "success: Current channel is 2"},
      {"no channel after five attempts", false, "fail: no available channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_pty::PtyPair pty;
    ASSERT_TRUE(pty.MakeRaw());
    fs::remove(root_ / "dev" / "vport1p2");
    fs::create_symlink(pty.SlavePath(), root_ / "dev" / "vport1p2");
    server_.ClearRequests();
    other_ = std::make_shared<FakeChannel>(kChannelWebsocket);
    other_->supported = c.otherWorks;
    MakeChannel([&](const std::string&, int) {
      pty.CloseMaster();
      return std::string("{}");
    });
    (void)manager_->Init(OnRecvMsg);  // the server wants no virtio channel here
    ASSERT_TRUE(channel_->IsWorking()) << "the support test opened the port";
    ASSERT_TRUE(base::WriteAll(pty.Master(), Sync(1)));
    ASSERT_TRUE(channel_->StopChannel()) << "returns once the reader has ended";
    EXPECT_FALSE(channel_->IsWorking());
    ASSERT_TRUE(Eventually([&] {
      auto r = Reports();
      return !r.empty() && r.back().second == c.info;
    })) << log_->Text();
    auto reports = Reports();
    EXPECT_EQ(reports.front().first, "switch_channel_in_gshell");
    EXPECT_EQ(reports.front().second.rfind("start switch :", 0), 0u) << reports.front().second;
    EXPECT_EQ(reports.back().first, "switch_channel_in_gshell");
    ASSERT_TRUE(Eventually([&] { return !Events("agent.channel.switch").empty(); }));
    auto e = Events("agent.channel.switch").back();
    EXPECT_EQ(e["reportType"], "switch_channel_in_gshell");
    EXPECT_EQ(e["info"], c.info);
    EXPECT_EQ(e["type"], c.otherWorks ? "websocket" : "unknown");
    EXPECT_NE(log_->Text().find("write error:"), std::string::npos);
    channel_->Shutdown();
  }
}

}  // namespace
}  // namespace morvex::channel
