#include "agent/inventory/inventory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/inventory/appconfig/appconfig.h"
#include "agent/inventory/gatherers/application/markedfields.h"
#include "agent/inventory/uploader/uploader.h"
#include "agent/taskengine/test_support.h"
#include "testing/doubles/doubles.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/inventory_upload.h"

namespace morvex::inventory {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPutPath = "/tarsk/api/instance/put_inventory";
constexpr const char* kNow = "2024-05-01T08:30:00Z";

// A gatherer of a made-up type whose content (JSON text) the test sets; "!" + text fails the
// run with that text.
class Scripted final : public gatherers::T {
 public:
  Scripted(std::string name, std::shared_ptr<std::string> content)
      : name_(std::move(name)), content_(std::move(content)) {}
  std::string Name() const override { return name_; }
  gatherers::RunResult Run(const model::Config&) override {
    const std::string& text = *content_;
    if (!text.empty() && text[0] == '!') {
      return gatherers::OneItem(model::NewItem(name_, {}, kNow), base::Error(text.substr(1)));
    }
    return gatherers::OneItem(model::NewItem(name_, jsonutil::Parse(text).value(), kNow));
  }

 private:
  std::string name_;
  std::shared_ptr<std::string> content_;
};

// The fake management server as the process's server, the instance id from the fake
// metadata service, the data directory in a temporary directory, and the registry with the
// scripted gatherers beside the installed ones.
class InventoryTest : public taskengine::testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    log::GetLogger().SetLevel(log::Level::kDebug);
    md_.ExportAddress();
    md_.SetBody("/latest/meta-data/instance-id", "i-inv");
    dir_ = fs::temp_directory_path() / ("inventory_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    appconfig::SetDefaultDataStorePath((dir_ / "data").string());
    SetGathererRegistryForTest([this] {
      gatherers::Registry registry = gatherers::InitializeGatherers();
      for (const auto& [name, content] : scripted_) {
        registry[name] = std::make_unique<Scripted>(name, content);
      }
      return registry;
    });
    server_.SetHandler("POST", kPutPath, [this](const server::RecordedRequest&) {
      std::lock_guard lock(mu_);
      std::string code = "200";
      if (!codes_.empty()) {
        code = codes_.front();
        codes_.pop_front();
      }
      return server::Reply(
          200,
          nlohmann::json{{"errCode", code}, {"errMsg", "msg"}, {"result", {{"RequestId", "r-1"}}}}
              .dump());
    });
  }
  void TearDown() override {
    SetGathererRegistryForTest({});
    appconfig::SetDefaultDataStorePath("/usr/local/share/morvex-pellon/data");
    log::GetLogger().SetLevel(log::defaultLevel);
    ServerTest::TearDown();
    fs::remove_all(dir_);
  }

  std::shared_ptr<std::string> Script(const std::string& name, std::string content) {
    auto text = std::make_shared<std::string>(std::move(content));
    scripted_[name] = text;
    return text;
  }
  // The next replies' error codes, then "200".
  void ReplyCodes(std::vector<std::string> codes) {
    std::lock_guard lock(mu_);
    codes_.assign(codes.begin(), codes.end());
  }
  // Every upload so far: its item list.
  std::vector<nlohmann::json> Uploads() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.RequestsTo(kPutPath)) {
      auto text = server::InflateInventoryUpload(r.body);
      EXPECT_TRUE(text) << r.body;
      out.push_back(nlohmann::json::parse(text.value_or("null")));
    }
    return out;
  }
  std::string StoreFile() { return (dir_ / "data/i-inv/Inventory/contentHash").string(); }
  std::string StoreText() {
    std::ifstream in(StoreFile());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static Policy Enable(const std::vector<std::string>& names) {
    Policy policy;
    for (const auto& name : names) policy[name].Collection = "Enabled";
    return policy;
  }

  metadata::FakeMetadataService md_;
  fs::path dir_;
  std::map<std::string, std::shared_ptr<std::string>> scripted_;
  std::mutex mu_;
  std::deque<std::string> codes_;
};

TEST_F(InventoryTest, OnlyEnabledKnownLinuxTypesRun) {
  Script("Fake:Apps", R"([{"Name":"vim"}])");
  Script("Fake:Off", R"([{"Name":"never"}])");
  Script("Fake:Error", "!no data today");
  Policy policy =
      Enable({"Fake:Apps", "Fake:Error", "VYQ:Service", "VYQ:WindowsUpdate", "Fake:Unknown"});
  policy["Fake:Off"].Collection = "enabled";  // letter case counts

  EXPECT_EQ(collectGathererNames(policy),
            (std::vector<std::string>{"Fake:Apps", "Fake:Error", "Fake:Unknown"}));
  EXPECT_EQ(writer_->Count("VYQ:Service not supported by current os type linux, ignore"), 1u);

  RunOutcome outcome = RunGatherers(policy);
  ASSERT_FALSE(outcome.err) << outcome.err->Message();
  ASSERT_EQ(outcome.items.size(), 1u);
  EXPECT_EQ(outcome.items[0].Name, "Fake:Apps");
  EXPECT_EQ(writer_->Count("it could not be detected if Fake:Unknown plugin was invoked via "
                           "jyv-associate because - its not exist."),
            1u);
  EXPECT_EQ(writer_->Count("run gatherer Fake:Error fail"), 1u);
  EXPECT_EQ(writer_->Count("no data today"), 1u);
  EXPECT_EQ(writer_->Count("apply inventory gatherers: [Fake:Apps Fake:Error Fake:Unknown]"), 1u);
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].size(), 1u);
  EXPECT_EQ(uploads[0][0]["TypeName"], "Fake:Apps");
}

TEST_F(InventoryTest, NothingEnabledSendsNothing) {
  Script("Fake:Error", "!broken");
  for (const Policy& policy : {Policy(), Enable({"Fake:Error"})}) {
    RunOutcome outcome = RunGatherers(policy);
    EXPECT_FALSE(outcome.err);
    EXPECT_TRUE(outcome.items.empty());
  }
  EXPECT_EQ(writer_->Count("there is no inventory data to upload to JYV"), 2u);
  EXPECT_TRUE(server_.RequestsTo(kPutPath).empty());
}

TEST_F(InventoryTest, TheInstalledGatherersAreTheEightTypes) {
  gatherers::Registry installed = gatherers::InitializeGatherers();
  std::vector<std::string> names;
  for (const auto& [name, gatherer] : installed) {
    ASSERT_NE(gatherer, nullptr);
    EXPECT_EQ(gatherer->Name(), name);
    names.push_back(name);
  }
  std::vector<std::string> want(model::kInventoryTypes.begin(), model::kInventoryTypes.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// One package as dpkg-query prints it into the application gatherer's template.
std::string DpkgRecord(const std::string& name, const std::string& version) {
  auto markers = gatherers::application::Markers();
  EXPECT_TRUE(markers);
  auto mk = [&](const std::string& v) { return markers->startMarker + v + markers->endMarker; };
  return R"({"Name":")" + mk(name) + R"(","Publisher":")" + mk("Team <t@example.org>") +
         R"(","Version":")" + mk(version) + R"(","Architecture":")" + mk("amd64") + R"("},)";
}

TEST_F(InventoryTest, UnchangedContentTravelsAsItsHashUntilTheServerCannotMatchIt) {
  // The real application and file gatherers over fixtures: package-manager doubles first on
  // PATH, and a tree of files.
  auto tools = doubles::ToolDoubles::Create();
  ASSERT_TRUE(tools);
  (*tools)->SetDpkgQuery(DpkgRecord("vim", "9.0") + DpkgRecord("curl", "8.1"));
  (*tools)->SetRpm("", 1);
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree);
  std::ofstream(tree / "a.log") << "a";
  std::ofstream(tree / "b.log") << "bb";
  Policy policy = Enable({"VYQ:Application", "VYQ:File"});
  policy["VYQ:File"].Filters =
      R"([{"Path":")" + tree.string() + R"(","Pattern":["*.log"],"Recursive":false}])";
  policy["VYQ:Network"].Collection = "Disabled";

  // First run: every type in full, with its hash.
  RunOutcome first = RunGatherers(policy);
  ASSERT_FALSE(first.err) << first.err->Message();
  ASSERT_EQ(first.items.size(), 2u);
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].size(), 2u);
  const nlohmann::json apps = uploads[0][0];
  EXPECT_EQ(apps["TypeName"], "VYQ:Application");
  ASSERT_EQ(apps["Content"].size(), 2u) << apps;
  EXPECT_EQ(apps["Content"][0]["Name"], "vim");
  EXPECT_EQ(apps["Content"][0]["Publisher"], "Team <t@example.org>");
  EXPECT_EQ(apps["SchemaVersion"], "1.0");
  EXPECT_EQ(apps["CaptureTime"], first.items[0].CaptureTime);
  EXPECT_EQ(apps["ContentHash"], uploader::ContentHash(first.items[0].Content).value());
  const nlohmann::json files = uploads[0][1];
  EXPECT_EQ(files["TypeName"], "VYQ:File");
  ASSERT_EQ(files["Content"].size(), 2u) << files;
  EXPECT_EQ(files["Content"][1]["Name"], "b.log");
  EXPECT_EQ(files["Content"][1]["Size"], "2");
  EXPECT_EQ(nlohmann::json::parse(StoreText()),
            (nlohmann::json{{"VYQ:Application", apps["ContentHash"]},
                            {"VYQ:File", files["ContentHash"]}}));

  // Second run, nothing changed: hash, capture time, schema version and type name only.
  RunOutcome second = RunGatherers(policy);
  ASSERT_FALSE(second.err) << second.err->Message();
  uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[1].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& item = uploads[1][i];
    EXPECT_TRUE(item["Content"].is_null()) << item;
    EXPECT_EQ(item.size(), 5u) << item;
    EXPECT_EQ(item["ContentHash"], uploads[0][i]["ContentHash"]);
    EXPECT_EQ(item["TypeName"], uploads[0][i]["TypeName"]);
    EXPECT_EQ(item["SchemaVersion"], "1.0");
    EXPECT_EQ(item["CaptureTime"], second.items[i].CaptureTime);
  }

  // The server can't match a hash: the full content once more, then the new hashes are kept.
  std::ofstream(tree / "c.log") << "ccc";
  ReplyCodes({"Inventory.ItemContentMismatch"});
  RunOutcome third = RunGatherers(policy);
  ASSERT_FALSE(third.err) << third.err->Message();
  uploads = Uploads();
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_TRUE(uploads[2][0]["Content"].is_null());       // applications unchanged: hash only
  EXPECT_EQ(uploads[3][0]["Content"], apps["Content"]);  // then in full
  EXPECT_EQ(uploads[3][1], uploads[2][1]);               // files changed: in full both times
  EXPECT_EQ(uploads[3][1]["Content"].size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(StoreText())["VYQ:File"],
            uploader::ContentHash(third.items[1].Content).value());
  EXPECT_EQ(writer_->Count("will try sending nonOptimized inventory data"), 1u);

  // The same code to a first upload that was full already: one more, and no third.
  fs::remove(StoreFile());
  ReplyCodes({"Inventory.InvalidItemContent", "Inventory.ItemContentMismatch"});
  RunOutcome fourth = RunGatherers(policy);
  ASSERT_TRUE(fourth.err);
  EXPECT_EQ(fourth.err->Message(), "Inventory.ItemContentMismatch msg");
  EXPECT_EQ(fourth.items.size(), 2u);
  uploads = Uploads();
  ASSERT_EQ(uploads.size(), 6u);
  EXPECT_EQ(uploads[4], uploads[5]);
  EXPECT_FALSE(uploads[5][0]["Content"].is_null());
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_EQ(writer_->Count("failed to upload nonOptimized inventory items"), 1u);
}

TEST_F(InventoryTest, AFailedUploadLeavesTheStoreAsItWas) {
  auto apps = Script("Fake:Apps", R"([{"Name":"vim"}])");
  const Policy policy = Enable({"Fake:Apps"});
  ASSERT_FALSE(RunGatherers(policy).err);
  const std::string stored = StoreText();
  const auto storedTime = fs::last_write_time(StoreFile());

  *apps = R"([{"Name":"emacs"}])";
  for (const std::string code : {"500", "Inventory.Throttled"}) {
    SCOPED_TRACE(code);
    ReplyCodes({code});
    RunOutcome outcome = RunGatherers(policy);
    ASSERT_TRUE(outcome.err);
    EXPECT_EQ(outcome.err->Message(),
              "Encountered error in sending data to JYV InventoryItems - " + code + " msg");
    ASSERT_EQ(outcome.items.size(), 1u);
    EXPECT_EQ(StoreText(), stored);
    EXPECT_EQ(fs::last_write_time(StoreFile()), storedTime);
  }
  EXPECT_EQ(server_.RequestsTo(kPutPath).size(), 3u);
  EXPECT_EQ(writer_->Count("failed to upload optimized inventory items"), 2u);
}

TEST_F(InventoryTest, ContentThatIsNeitherListNorRecordSkipsTheUpload) {
  Script("Fake:Apps", R"([{"Name":"vim"}])");
  Script("Fake:Text", R"("just text")");
  RunOutcome outcome = RunGatherers(Enable({"Fake:Apps", "Fake:Text"}));
  ASSERT_TRUE(outcome.err);
  EXPECT_EQ(outcome.err->Message(),
            "Encountered error in converting data to JYV InventoryItems - formatting inventory "
            "data of Fake:Text failed due to Unsupported data format - string.. Skipping upload "
            "to JYV");
  EXPECT_EQ(outcome.items.size(), 2u);
  EXPECT_TRUE(server_.RequestsTo(kPutPath).empty());
}

}  // namespace
}  // namespace morvex::inventory
