#include "agent/inventory/uploader/uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/inventory/appconfig/appconfig.h"
#include "agent/taskengine/test_support.h"
#include "base/base64.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/inventory_upload.h"

namespace morvex::inventory::uploader {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPutPath = "/tarsk/api/instance/put_inventory";
// The directory a child process of the store test reads.
constexpr const char* kChildDirEnv = "UPLOADER_TEST_CHILD_DIR";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The output of a shell command.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* child = ::popen(cmd.c_str(), "r");
  if (child == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
  ::pclose(child);
  return out;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

jsonutil::Value Json(const std::string& text) {
  auto v = jsonutil::Parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(jsonutil::Value());
}

model::Item ItemOf(const std::string& name, const std::string& content) {
  return model::NewItem(name, content.empty() ? jsonutil::Value() : Json(content),
                        "2024-05-01T08:30:00Z");
}

TEST(CompressTest, ARawStreamEndedBySyncFlushThatInflatesBack) {
  auto compressed = Compress("[]\n");
  ASSERT_TRUE(compressed);
  auto raw = base::Base64Decode(*compressed);
  ASSERT_TRUE(raw);
  ASSERT_GE(raw->size(), 4u);
  EXPECT_EQ(raw->substr(raw->size() - 4), std::string("\x00\x00\xff\xff", 4));
  EXPECT_EQ(server::InflateRaw(*raw), "[]\n");

  // A text larger than the first output buffer guess, of poorly compressible bytes.
  std::string big;
  for (unsigned i = 0; big.size() < 300000; ++i) big += std::to_string(i * 2654435761u);
  compressed = Compress(big);
  ASSERT_TRUE(compressed);
  raw = base::Base64Decode(*compressed);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->substr(raw->size() - 4), std::string("\x00\x00\xff\xff", 4));
  EXPECT_EQ(server::InflateRaw(*raw), big);
}

TEST(ContentHashTest, TheWritersTextHashedAsOpensslDoes) {
  // Written as the writer writes it: member order kept, "<>&" and non-ASCII unescaped.
  const std::string fixture =
      R"([{"Name":"a<b>&c","Version":"1.0","Summary":"caf\u00e9 \"quoted\"\\"},{"Name":"zz"}])";
  const std::string written =
      R"([{"Name":"a<b>&c","Version":"1.0","Summary":"café \"quoted\"\\"},{"Name":"zz"}])";
  ASSERT_EQ(jsonutil::Write(Json(fixture)).value_or(""), written);

  const fs::path dir = fs::temp_directory_path() / ("uploader_hash." + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "content", std::ios::binary) << written;
  std::ofstream(dir / "empty", std::ios::binary) << "[]";
  auto openssl = [&](const char* file) {
    std::string out = Shell("openssl dgst -md5 -binary '" + (dir / file).string() + "' | base64");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string want = openssl("content");
  ASSERT_EQ(want.size(), 24u);
  EXPECT_EQ(ContentHash(Json(fixture)).value_or(""), want);
  EXPECT_EQ(calculateCheckSum(written), want);

  const std::string empty = openssl("empty");
  EXPECT_EQ(ContentHash(jsonutil::Value()).value_or(""), empty);
  EXPECT_EQ(ContentHash(jsonutil::Value::Array()).value_or(""), empty);
  fs::remove_all(dir);
}

TEST(ConvertTest, ContentBecomesAListOfTextMaps) {
  using Maps = std::vector<std::map<std::string, std::string>>;
  const struct {
    const char* name;
    std::string content;  // "" for none
    Maps want;
    std::string err;
  } cases[] = {
      {"list of records",
       R"([{"Name":"a","Size":"1"},{"Name":"b"}])",
       {{{"Name", "a"}, {"Size", "1"}}, {{"Name", "b"}}},
       ""},
      {"a single record", R"({"Name":"a"})", {{{"Name", "a"}}}, ""},
      {"no content", "", {}, ""},
      {"empty list", "[]", {}, ""},
      {"values that are not texts",
       R"([{"n":1.50,"b":true,"z":null,"l":["x",2],"o":{"k":"v"}}])",
       {{{"n", "1.50"}, {"b", "true"}, {"z", "null"}, {"l", R"(["x",2])"}, {"o", R"({"k":"v"})"}}},
       ""},
      {"elements that are not records", R"(["x",3,[1]])", {{}, {}, {}}, ""},
      {"repeated key: the last counts", R"([{"k":"1","k":"2"}])", {{{"k", "2"}}}, ""},
      {"a text", R"("text")", {}, "Unsupported data format - string."},
      {"a number", "42", {}, "Unsupported data format - number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = convertToJYVInventoryItem(ItemOf("VYQ:File", c.content));
    if (!c.err.empty()) {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(item) << item.error().Message();
    EXPECT_EQ(item->Content, c.want);
    EXPECT_EQ(item->TypeName, "VYQ:File");
    EXPECT_EQ(item->SchemaVersion, "1.0");
    EXPECT_EQ(item->CaptureTime, "2024-05-01T08:30:00Z");
    EXPECT_FALSE(item->ContentHash);
  }
}

// A store in memory that records the updates.
class MemoryOptimizer final : public Optimizer {
 public:
  explicit MemoryOptimizer(std::map<std::string, std::string> hashes, bool failUpdates = false)
      : hashes_(std::move(hashes)), failUpdates_(failUpdates) {}
  std::string GetContentHash(const std::string& name) override { return hashes_[name]; }
  base::Result<void> UpdateContentHash(const std::string& name, const std::string& hash) override {
    updates.emplace_back(name, hash);
    if (failUpdates_) return base::Fail(base::Error("disk full"));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> updates;

 private:
  std::map<std::string, std::string> hashes_;
  bool failUpdates_;
};

class RecordingCaller final : public JYVCaller {
 public:
  explicit RecordingCaller(std::optional<base::Error> fail = std::nullopt) : fail_(fail) {}
  base::Result<void> PutInventory(const model::PutInventoryInput& input) override {
    sent.push_back(input);
    if (fail_) return base::Fail(*fail_);
    return {};
  }
  std::vector<model::PutInventoryInput> sent;

 private:
  std::optional<base::Error> fail_;
};

TEST(ConvertToJYVInventoryItemsTest, UnchangedTypesTravelAsTheirHashAlone) {
  const auto same = ItemOf("VYQ:Application", R"([{"Name":"vim"}])");
  const auto changed = ItemOf("VYQ:Network", R"([{"Name":"eth0"}])");
  const std::string sameHash = ContentHash(same.Content).value();
  auto optimizer = std::make_unique<MemoryOptimizer>(
      std::map<std::string, std::string>{{"VYQ:Application", sameHash}, {"VYQ:Network", "old"}});
  InventoryUploader uploader(std::make_unique<RecordingCaller>(), std::move(optimizer));

  auto [lists, err] = uploader.ConvertToJYVInventoryItems({same, changed});
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(lists.optimized.size(), 2u);
  ASSERT_EQ(lists.nonOptimized.size(), 2u);
  const auto& hashOnly = lists.optimized[0];
  EXPECT_EQ(hashOnly.ContentHash, sameHash);
  EXPECT_EQ(hashOnly.TypeName, "VYQ:Application");
  EXPECT_EQ(hashOnly.SchemaVersion, "1.0");
  EXPECT_EQ(hashOnly.CaptureTime, "2024-05-01T08:30:00Z");
  EXPECT_FALSE(hashOnly.Content);
  EXPECT_EQ(jsonutil::Marshal(hashOnly).value_or(""),
            R"({"CaptureTime":"2024-05-01T08:30:00Z","Content":null,"ContentHash":")" + sameHash +
                R"(","SchemaVersion":"1.0","TypeName":"VYQ:Application"})" + "\n");
  EXPECT_TRUE(lists.nonOptimized[0].Content);
  EXPECT_EQ(lists.nonOptimized[0].ContentHash, sameHash);
  // A changed type is sent in full in both lists.
  EXPECT_EQ(jsonutil::Marshal(lists.optimized[1]).value_or("a"),
            jsonutil::Marshal(lists.nonOptimized[1]).value_or("b"));
  EXPECT_EQ(lists.optimized[1].ContentHash, ContentHash(changed.Content).value());

  // The first item that can't be converted ends the conversion with what was made so far.
  auto [partial, bad] =
      uploader.ConvertToJYVInventoryItems({changed, ItemOf("Fake:Text", "\"x\"")});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Message(),
            "formatting inventory data of Fake:Text failed due to Unsupported data format - "
            "string.");
  EXPECT_EQ(partial.optimized.size(), 1u);
  EXPECT_EQ(partial.nonOptimized.size(), 1u);
}

TEST(SendDataToJYVTest, HashesAreStoredOnlyAfterASuccessAndEachFailureIsLogged) {
  auto writer = std::make_shared<util::testsupport::MemoryWriter>();
  log::GetLogger().SetOutput(writer);
  model::InventoryItem a, b;
  a.TypeName = "VYQ:Application";
  a.ContentHash = "ha";
  b.TypeName = "VYQ:File";
  b.ContentHash = "hb";

  {
    auto optimizer = std::make_unique<MemoryOptimizer>(std::map<std::string, std::string>{});
    auto* store = optimizer.get();
    auto caller = std::make_unique<RecordingCaller>(base::Error("Inventory.Bad no"));
    auto* sent = caller.get();
    InventoryUploader uploader(std::move(caller), std::move(optimizer));
    auto r = uploader.SendDataToJYV("i-1", {a, b});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Inventory.Bad no");
    EXPECT_TRUE(store->updates.empty());
    ASSERT_EQ(sent->sent.size(), 1u);
    EXPECT_EQ(sent->sent[0].InstanceId, "i-1");
    EXPECT_EQ(writer->Count("the following error occured while calling PutInventory API: "
                            "Inventory.Bad no"),
              1u);
  }
  {
    // A store that can't be written: logged per item, the upload still counts.
    auto optimizer = std::make_unique<MemoryOptimizer>(std::map<std::string, std::string>{}, true);
    auto* store = optimizer.get();
    InventoryUploader uploader(std::make_unique<RecordingCaller>(), std::move(optimizer));
    ASSERT_TRUE(uploader.SendDataToJYV("i-1", {a, b}));
    EXPECT_EQ(store->updates, (std::vector<std::pair<std::string, std::string>>{
                                  {"VYQ:Application", "ha"}, {"VYQ:File", "hb"}}));
    EXPECT_EQ(writer->Count("failed to update content hash cache because of - disk full"), 2u);
  }
  log::GetLogger().SetOutput(nullptr);
}

// The store with its data directory in a fresh temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = std::getenv(kChildDirEnv)) {
      dir_ = dir;
    } else {
      dir_ = fs::temp_directory_path() / ("uploader_store." + std::to_string(::getpid()));
      fs::remove_all(dir_);
    }
    appconfig::SetDefaultDataStorePath((dir_ / "data").string());
    log::GetLogger().SetOutput(writer_);
    log::GetLogger().SetLevel(log::Level::kDebug);
  }
  void TearDown() override {
    log::GetLogger().SetLevel(log::defaultLevel);
    log::GetLogger().SetOutput(nullptr);
    appconfig::SetDefaultDataStorePath("/usr/local/share/morvex-pellon/data");
    if (std::getenv(kChildDirEnv) == nullptr) fs::remove_all(dir_);
  }
  std::unique_ptr<Impl> Make(const std::string& id) {
    auto impl = NewOptimizerImplWithLocation(id, "Inventory", "contentHash");
    EXPECT_TRUE(impl);
    return impl ? std::move(*impl) : nullptr;
  }
  fs::path File(const std::string& id) { return dir_ / "data" / id / "Inventory" / "contentHash"; }

  fs::path dir_;
  std::shared_ptr<util::testsupport::MemoryWriter> writer_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

TEST_F(StoreTest, KeptOwnerOnlyAndReadBackByAnotherProcess) {
  if (std::getenv(kChildDirEnv) != nullptr) GTEST_SKIP() << "the parent's test";
  ::umask(0);  // a lax mask must not open the store up
  auto store = Make("i-1");
  EXPECT_EQ(store->Location(), File("i-1").string());
  EXPECT_EQ(store->GetContentHash("VYQ:File"), "");
  ASSERT_TRUE(store->UpdateContentHash("VYQ:File", "hf"));
  ASSERT_TRUE(store->UpdateContentHash("VYQ:Application", "ha"));
  ::umask(022);
  EXPECT_EQ(ReadText(File("i-1")), R"({"VYQ:Application":"ha","VYQ:File":"hf"})");
  EXPECT_EQ(ModeOf(File("i-1")), 0600u);
  for (const auto& d : {dir_ / "data", dir_ / "data/i-1", dir_ / "data/i-1/Inventory"}) {
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  }
  // What a killed write left beside the file goes with the next write.
  std::ofstream(File("i-1").parent_path() / ".contentHash.tmp-dead") << "half";
  ASSERT_TRUE(store->UpdateContentHash("VYQ:File", "hf2"));
  EXPECT_FALSE(fs::exists(File("i-1").parent_path() / ".contentHash.tmp-dead"));

  // Another process reads the hashes back.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string out = Shell(std::string(kChildDirEnv) + "='" + dir_.string() + "' '" + self +
                                "' --gtest_filter='StoreTest.ChildPrintsTheStore' 2>&1");
  EXPECT_NE(out.find("child read VYQ:File=hf2 VYQ:Application=ha"), std::string::npos) << out;

  // Another instance starts without hashes.
  EXPECT_EQ(Make("i-2")->GetContentHash("VYQ:File"), "");
  EXPECT_EQ(Make("i-1")->GetContentHash("VYQ:File"), "hf2");
}

TEST_F(StoreTest, ChildPrintsTheStore) {
  if (std::getenv(kChildDirEnv) == nullptr) GTEST_SKIP() << "run by KeptOwnerOnly...";
  auto store = Make("i-1");
  std::printf("child read VYQ:File=%s VYQ:Application=%s\n",
              store->GetContentHash("VYQ:File").c_str(),
              store->GetContentHash("VYQ:Application").c_str());
}

TEST_F(StoreTest, ABadFileCountsAsEmpty) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"VYQ:File\":"},
      {"a hash that is not text", R"({"VYQ:File":"hf","VYQ:Network":3})"},
      {"a list", R"(["hf"])"},
      {"too large", "{\"VYQ:File\":\"" + std::string(2 << 20, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(File("i-1").parent_path());
    std::ofstream(File("i-1"), std::ios::binary) << c.content;
    EXPECT_EQ(Make("i-1")->GetContentHash("VYQ:File"), "");
  }
  // A directory in the file's place: nothing is read, and a write fails with its text.
  fs::remove(File("i-1"));
  fs::create_directories(File("i-1"));
  auto store = Make("i-1");
  auto r = store->UpdateContentHash("VYQ:File", "hf");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message().rfind(
          "Unable to update content hash in file - " + File("i-1").string() + " because - ", 0),
      0u)
      << r.error().Message();
}

TEST_F(StoreTest, AnInstanceIdThatIsNoPathElementKeepsNoFile) {
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../i-1", "a/b", std::string("i\0x", 3)}) {
    SCOPED_TRACE(id);
    writer_->Clear();
    auto store = Make(id);
    EXPECT_EQ(store->Location(), "");
    EXPECT_EQ(writer_->Count("can't name a directory: content hashes are not kept"), 1u);
    EXPECT_TRUE(store->UpdateContentHash("VYQ:File", "hf"));
    EXPECT_EQ(Make(id)->GetContentHash("VYQ:File"), "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// The real sender against the fake management server.
class PutInventoryTest : public taskengine::testsupport::ServerTest {};

TEST_F(PutInventoryTest, SendsTheCompressedItemsAndReadsTheReply) {
  model::PutInventoryInput input;
  input.InstanceId = "i-1";
  model::InventoryItem item;
  item.TypeName = "VYQ:File";
  item.ContentHash = "h";
  item.Content = std::vector<std::map<std::string, std::string>>{{{"Name", "a<&>"}}};
  input.Items = {item};
  JYVCallerImpl caller;

  server_.SetReply("POST", kPutPath,
                   {200, R"({"ERRCODE":"200","ErrMsg":"ok","Result":{"requestid":"r-9"}})"});
  ASSERT_TRUE(caller.PutInventory(input));
  auto requests = server_.RequestsTo(kPutPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body).size(), 1u) << requests[0].body;
  EXPECT_EQ(server::InflateInventoryUpload(requests[0].body),
            R"([{"CaptureTime":null,"Content":[{"Name":"a<&>"}],"ContentHash":"h",)"
            R"("SchemaVersion":null,"TypeName":"VYQ:File"}])"
            "\n");
  EXPECT_EQ(writer_->Count("PutInventory success, requestId r-9"), 1u);

  const struct {
    const char* name;
    std::string reply;
    std::string err;
    bool logged;  // "PutInventory failed, ..."
  } cases[] = {
      {"a letter code with a result",
       R"({"errCode":"Inventory.ItemContentMismatch","errMsg":"mismatch","result":{"RequestId":"r-1"}})",
       "Inventory.ItemContentMismatch mismatch", true},
      {"500 without a result", R"({"errCode":"500","errMsg":"boom"})", "500 boom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer_->Clear();
    server_.SetReply("POST", kPutPath, {200, c.reply});
    auto r = caller.PutInventory(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(writer_->Count("PutInventory failed, "), c.logged ? 1u : 0u);
  }
  server_.SetReply("POST", kPutPath, {503, "{}"});
  EXPECT_FALSE(caller.PutInventory(input));
}

}  // namespace
}  // namespace morvex::inventory::uploader
