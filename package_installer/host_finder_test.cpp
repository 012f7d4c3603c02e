#include "package_installer/host_finder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "package_installer/net_test_support.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::installer {
namespace {

using namespace testsupport;
using server::FakeServer;
using server::RecordedRequest;
using server::Reply;

constexpr char kDetect[] = "/tarsk/api/connection_detect";
constexpr char kRegionId[] = "/tarsk/api/classic/region-id";

// What a region's server host answers on its two paths (nothing scripted: 404).
struct RegionReplies {
  std::optional<Reply> detect;
  std::optional<Reply> regionId;
};

// Discovery against the fake metadata service and one fake server that serves every
// "<region>.localhost" name of the run (the installer's suffix is ".localhost:<port>").
class HostFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog::Get();
    HostFinder::ResetForTest();
    metadata_.ExportAddress();
    tree_.WriteCA(server_.CA().CertPem());
    suffix_ = ".localhost:" + std::to_string(server_.Port());
    ::setenv("MORVEX_PELLON_INSTALLER_DOMAIN_SUFFIX", suffix_.c_str(), 1);
    ::setenv("MORVEX_PELLON_INSTALLER_REGION_IDS", "r1,r2,r3", 1);
    for (const char* path : {kDetect, kRegionId}) {
      server_.SetHandler("GET", path, [this, path](const RecordedRequest& req) {
        std::string region = RegionOf(req);
        std::lock_guard lock(mutex_);
        auto it = regions_.find(region);
        if (it == regions_.end()) return Reply(404, "");
        const auto& reply = std::string(path) == kDetect ? it->second.detect : it->second.regionId;
        return reply ? *reply : Reply(404, "");
      });
    }
  }
  void TearDown() override {
    ::unsetenv("MORVEX_PELLON_INSTALLER_DOMAIN_SUFFIX");
    ::unsetenv("MORVEX_PELLON_INSTALLER_REGION_IDS");
    HostFinder::ResetForTest();
  }

  // "r1.localhost:<port>" gives "r1".
  std::string RegionOf(const RecordedRequest& req) const {
    std::string host = req.HeaderValue("Host");
    return host.size() > suffix_.size() ? host.substr(0, host.size() - suffix_.size()) : host;
  }
  // The server's log as "<region> <path>" lines.
  std::vector<std::string> ServerLog() const {
    std::vector<std::string> lines;
    for (const auto& req : server_.Requests()) lines.push_back(RegionOf(req) + " " + req.path);
    return lines;
  }

  InstallTree tree_;
  metadata::FakeMetadataService metadata_;
  FakeServer server_{
      server::ServerOptions{},
      {"rm.localhost", "rf.localhost", "r1.localhost", "r2.localhost", "r3.localhost"}};
  std::string suffix_;
  std::mutex mutex_;
  std::map<std::string, RegionReplies> regions_;
};

TEST_F(HostFinderTest, FindsTheRegionFromTheFirstSourceThatIsConfirmed) {
  const Reply ok(200, "");
  struct Case {
    const char* name;
    std::optional<metadata::Reply> metadata;  // nullopt: 404
    std::optional<std::string> regionFile;    // nullopt: no file
    std::map<std::string, RegionReplies> regions;
    const char* regionIds;
    int calls;
    std::string want;
    std::vector<std::string> log;
  } cases[] = {
      {"a metadata hit asks nothing more, and a second call nothing at all",
       metadata::Reply{.body = "rm"},
       "rf",
       {{"rm", {ok, {}}}, {"rf", {ok, Reply(200, "rf")}}, {"r1", {ok, Reply(200, "r1")}}},
       "r1,r2,r3",
       2,
       "rm",
       {"rm /tarsk/api/connection_detect"}},
      {"the metadata reply is taken untrimmed: a line end is refused without a request",
       metadata::Reply{.body = "rm\n"},
       std::nullopt,
       {{"rm", {ok, Reply(200, "rm")}}, {"r2", {ok, Reply(200, "r2")}}},
       "r1,r2,r3",
       1,
       "r2",
       {"r1 /tarsk/api/classic/region-id", "r2 /tarsk/api/classic/region-id"}},
      {"a region file with a line end is trimmed and confirmed",
       std::nullopt,
       " rf\r\n",
       {{"rf", {{}, Reply(200, "rf")}}},
       "r1,r2,r3",
       1,
       "rf",
       {"rf /tarsk/api/classic/region-id"}},
      {"a file region not confirmed leads to the list; a body containing the region confirms",
       std::nullopt,
       "rf",
       {{"rf", {ok, Reply(200, "r1")}},
        {"r1", {ok, Reply(500, "r1")}},
        {"r2", {{}, Reply(200, "{\"regionId\":\"r2\"}")}}},
       "r1,r2,r3",
       1,
       "r2",
       {"rf /tarsk/api/classic/region-id", "r1 /tarsk/api/classic/region-id",
        "r2 /tarsk/api/classic/region-id"}},
      {"nothing confirmed: each region once in order, and again at the next call",
       metadata::Reply{.body = "rm"},
       "rf",
       {},
       "r1,r2,r3",
       2,
       "",
       {"rm /tarsk/api/connection_detect", "rf /tarsk/api/classic/region-id",
        "r1 /tarsk/api/classic/region-id", "r2 /tarsk/api/classic/region-id",
        "r3 /tarsk/api/classic/region-id", "rm /tarsk/api/connection_detect",
        "rf /tarsk/api/classic/region-id", "r1 /tarsk/api/classic/region-id",
        "r2 /tarsk/api/classic/region-id", "r3 /tarsk/api/classic/region-id"}},
      {"a connection detection answering 399 confirms",
       metadata::Reply{.body = "rm"},
       std::nullopt,
       {{"rm", {Reply(399, "no"), {}}}},
       "r1",
       1,
       "rm",
       {"rm /tarsk/api/connection_detect"}},
      {"a connection detection answering 400 does not; a region-id answer of 399 does",
       metadata::Reply{.body = "rm"},
       std::nullopt,
       {{"rm", {Reply(400, "ok"), {}}}, {"r1", {{}, Reply(399, "r1")}}},
       "r1",
       1,
       "r1",
       {"rm /tarsk/api/connection_detect", "r1 /tarsk/api/classic/region-id"}},
      {"refused region ids send nothing, from any source",
       metadata::Reply{.body = "rm.evil.test"},
       "../rf",
       {{"r1", {{}, Reply(200, "r1")}}},
       "bad/id, ,x y,r1",
       1,
       "r1",
       {"r1 /tarsk/api/classic/region-id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFinder::ResetForTest();
    server_.ClearRequests();
    metadata_.Clear();
    metadata_.ClearRequests();
    if (c.metadata) metadata_.Set("/latest/meta-data/region-id", *c.metadata);
    std::remove(tree_.RegionFile().c_str());
    if (c.regionFile) WriteText(tree_.RegionFile(), *c.regionFile);
    {
      std::lock_guard lock(mutex_);
      regions_ = c.regions;
    }
    ::setenv("MORVEX_PELLON_INSTALLER_REGION_IDS", c.regionIds, 1);
    for (int i = 0; i < c.calls; ++i) {
      EXPECT_EQ(HostFinder::getServerHost(), c.want.empty() ? "" : c.want + suffix_);
    }
    if (!c.want.empty()) {
      EXPECT_EQ(HostFinder::getRegionId(), c.want) << "cached";
    }
    EXPECT_EQ(ServerLog(), c.log);
    EXPECT_EQ(metadata_.CountFor("/latest/meta-data/region-id"),
              static_cast<size_t>(c.want.empty() ? c.calls : 1));
  }
}

TEST_F(HostFinderTest, TheStopPollingFlagEndsTheWalk) {
  ::setenv("MORVEX_PELLON_INSTALLER_REGION_IDS", "r1,r2", 1);
  EXPECT_TRUE(HostFinder::setStopPolling(true));
  EXPECT_EQ(HostFinder::pollingRegionId(), "");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(HostFinder::setStopPolling(false));
  EXPECT_EQ(HostFinder::pollingRegionId(), "");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

}  // namespace
}  // namespace morvex::installer
