// Test support for the channel tests: the fake management server and metadata service
// selected for the HTTP helpers, a temporary install tree (for the managed-instance files),
// a memory log, and a scripted channel. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/channel/channel.h"
#include "common/clientreport/clientreport.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::channel::testsupport {

namespace fs = std::filesystem;

inline constexpr const char* kMetricsPath = "/tarsk/api/metrics";
inline constexpr const char* kGshellPath = "/tarsk/api/gshell";

// Polls pred every 5 ms until it holds (true) or 20 s have passed (false).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "channel-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "1.0.0.1");
    pathutil::SetExecutablePathForTest((root_ / "1.0.0.1" / "morvex-service").string());
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    md_.ExportAddress();
    md_.SetBody("/latest/meta-data/instance-id", "i-channel");
    requester::SetRootCAProviders(
        {std::make_shared<util::testsupport::FixedCAProvider>("TestCA", server_.CA().CertPem())});
    requester::SetAPIServerProviders(
        {std::make_shared<util::testsupport::FixedServerProvider>(server_.HostPort())});
    server_.SetReply("POST", kMetricsPath, {200, "{}"});
    server_.SetReply("POST", std::string(clientreport::kPath), {200, "ok"});
    log::GetLogger().SetOutput(log_);
    SetWssCoolDown({});
  }
  void TearDown() override {
    SetWssCoolDown({});
    pathutil::SetExecutablePathForTest("");
    util::ResetInstanceFactsForTest();
    requester::ResetForTest();
    fs::remove_all(root_);
  }

  void MakeManaged() {
    fs::create_directories(root_ / "hybrid");
    std::ofstream(root_ / "hybrid" / "instance-id") << "mi-1";
  }

  // The client reports so far as (type, info).
  std::vector<std::pair<std::string, std::string>> Reports() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server_.RequestsTo(clientreport::kPath)) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      out.emplace_back(j.value("type", ""), j.value("info", ""));
    }
    return out;
  }
  // The metrics events so far of the event id, each as its keywords.
  std::vector<nlohmann::json> Events(const std::string& eventId) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (!j.is_object() || j.value("eventId", "") != eventId) continue;
      auto keywords = nlohmann::json::parse(j.value("keywords", ""), nullptr, false);
      keywords["subCategory"] = j.value("subCategory", "");
      out.push_back(keywords);
    }
    return out;
  }

  fs::path root_;
  server::FakeServer server_;
  metadata::FakeMetadataService md_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

// A channel whose answers the test sets; counts its starts and stops.
class FakeChannel : public WebSocketChannel {
 public:
  explicit FakeChannel(int type) : WebSocketChannel(nullptr, type) {}
  bool IsSupported() override {
    ++supportQueries;
    return supported;
  }
  base::Result<void> StartChannel() override {
    ++starts;
    if (!startWorks) return base::Fail(base::Error("start refused"));
    Working.Set();
    return {};
  }
  base::Result<void> StopChannel() override {
    ++stops;
    Working.Clear();
    return {};
  }
  base::Result<void> SwitchChannel() override { return {}; }
  void ResetFailedCount() override { ++resets; }
  void SetWorking(bool on) { on ? Working.Set() : Working.Clear(); }

  std::atomic<bool> supported{true};
  std::atomic<bool> startWorks{true};
  std::atomic<int> supportQueries{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> resets{0};
};

}  // namespace morvex::channel::testsupport
