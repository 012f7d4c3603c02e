#include "agent/inventory/model/model.h"

#include <gtest/gtest.h>

#include "common/util/strictjson/strictjson.h"

namespace morvex::inventory::model {
namespace {

TEST(FormatArchitectureTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" AMD64 ", "x86_64"},  {"amd64", "x86_64"},  {"386", "i386"},  {"\t386\n", "i386"},
      {"aarch64", "aarch64"}, {"X86_64", "x86_64"}, {"i686", "i686"}, {"", ""},
      {"amd64x", "amd64x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatArchitecture(c.in), c.want) << "'" << c.in << "'";
}

TEST(RecordsTest, UploadItemsWriteEveryKeyInOrderAndAbsentAsNull) {
  InventoryItem hashOnly;
  hashOnly.CaptureTime = "2024-05-01T08:30:00Z";
  hashOnly.ContentHash = "abc=";
  hashOnly.SchemaVersion = "1.0";
  hashOnly.TypeName = std::string(kNetwork);
  EXPECT_EQ(*jsonutil::Marshal(hashOnly),
            R"({"CaptureTime":"2024-05-01T08:30:00Z","Content":null,"ContentHash":"abc=",)"
            R"("SchemaVersion":"1.0","TypeName":"VYQ:Network"})"
            "\n");

  InventoryItem full;
  full.Content = std::vector<std::map<std::string, std::string>>{{{"b", "2"}, {"a", "<&>"}}};
  EXPECT_EQ(*jsonutil::Marshal(full),
            R"({"CaptureTime":null,"Content":[{"a":"<&>","b":"2"}],"ContentHash":null,)"
            R"("SchemaVersion":null,"TypeName":null})"
            "\n");
}

TEST(RecordsTest, PolicyEntriesReadKeysInAnyCaseAndRefuseWrongTypes) {
  std::map<std::string, Config> policy;
  ASSERT_TRUE(strictjson::Unmarshal(
      R"({"VYQ:File":{"collection":"Enabled","FILTERS":"[{\"Path\":\"/etc\"}]","Location":""}})",
      policy));
  ASSERT_EQ(policy.count("VYQ:File"), 1u);
  EXPECT_EQ(policy["VYQ:File"].Collection, "Enabled");
  EXPECT_EQ(policy["VYQ:File"].Filters, R"([{"Path":"/etc"}])");

  Config wrong;
  EXPECT_FALSE(strictjson::Unmarshal(R"({"Collection":true})", wrong));
}

TEST(RecordsTest, InstanceInformationAndItemsKeepTheirFieldOrder) {
  InstanceInformation info{"morvexPellon", "1.2.3.4", "host",     "ubuntu",       "linux",
                           "22.04",        "i-1",     "10.0.0.2", "Fyx.Instance", "role"};
  EXPECT_EQ(*jsonutil::Marshal(info),
            R"({"AgentName":"morvexPellon","AgentVersion":"1.2.3.4","ComputerName":"host",)"
            R"("PlatformName":"ubuntu","PlatformType":"linux","PlatformVersion":"22.04",)"
            R"("InstanceId":"i-1","IpAddress":"10.0.0.2","ResourceType":"Fyx.Instance",)"
            R"("QuibRole":"role"})"
            "\n");

  // Gathered records keep their members' order; no content at all is null.
  auto content = jsonutil::Parse(R"([{"Name":"z","Arch":"a"}])");
  ASSERT_TRUE(content);
  Item item = NewItem(kApplication, *content, "2024-05-01T08:30:00Z");
  EXPECT_EQ(*jsonutil::Marshal(item),
            R"({"Name":"VYQ:Application","Content":[{"Name":"z","Arch":"a"}],"ContentHash":"",)"
            R"("SchemaVersion":"1.0","CaptureTime":"2024-05-01T08:30:00Z"})"
            "\n");
  EXPECT_EQ(NewItem(kFile, {}, "t").Content.kind, jsonutil::Value::Kind::kNull);
}

}  // namespace
}  // namespace morvex::inventory::model
