#include "agent/taskengine/parameters/parameters.h"

#include <gtest/gtest.h>

#include "agent/taskengine/taskerrors/taskerrors.h"
#include "common/networkcategory/networkcategory.h"
#include "common/requester/requester.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::parameters {
namespace {

using Table = std::map<std::string, std::string>;

TEST(ResolveBuiltinParametersTest, ReplacesPlaceholdersLeftToRight) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"echo {{VYQ::InstanceId}}", "echo i-1"},
      {"echo {{ VYQ :: InstanceId }}", "echo i-1"},
      {"{{\tVYQ\n::\nInstanceId\t}}{{VYQ::my-name.x_1}}", "i-1v"},
      {"{{vyq::InstanceId}} {{VYQ:InstanceId}} {{VYQ::}} {{ jyv:InstanceId }}",
       "{{vyq::InstanceId}} {{VYQ:InstanceId}} {{VYQ::}} {{ jyv:InstanceId }}"},
      {"{{{{VYQ::InstanceId}}}}", "{{i-1}}"},
      {"{{VYQ::Loop}}", "{{VYQ::InstanceId}}"},  // values are not resolved again
      {"", ""},
  };
  for (const auto& c : cases) {
    Table table{{"InstanceId", "i-1"}, {"my-name.x_1", "v"}, {"Loop", "{{VYQ::InstanceId}}"}};
    auto r = ResolveBuiltinParameters(c.text, table);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ResolveBuiltinParametersTest, TheFirstUnknownNameFails) {
  Table table{{"InstanceId", "i-1"}};
  auto r =
      ResolveBuiltinParameters("{{VYQ::InstanceId}} {{VYQ::Unknown1}} {{VYQ::Unknown2}}", table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "The environment parameter Unknown1 is invalid");
  auto* setting = r.error().As<taskerrors::InvalidSettingError>();
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(setting->Name(), "InvalidEnvironmentParameter");
  EXPECT_EQ(setting->ShortMessage(), "The environment parameter Unknown1 is invalid");
}

class InstanceNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    md_.ExportAddress();
  }
  void TearDown() override {
    networkcategory::Set("");
    requester::ResetForTest();
  }
  metadata::FakeMetadataService md_;
  static constexpr const char* kPath = "/latest/meta-data/instance/instance-name";
};

TEST_F(InstanceNameTest, FetchedOnceOnAVpcInstanceAndStoredInTheTable) {
  networkcategory::Set("vpc");
  md_.SetBody(kPath, "web-01");
  Table table{{"InstanceName", ""}};
  auto r = ResolveBuiltinParameters("host {{VYQ::InstanceName}}", table);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "host web-01");
  EXPECT_EQ(table["InstanceName"], "web-01");
  ASSERT_TRUE(ResolveBuiltinParameters("{{VYQ::InstanceName}}", table));
  EXPECT_EQ(md_.CountFor(kPath), 1u) << "a later run finds the name filled in";
  // A name the server sent is used as it is.
  Table given{{"InstanceName", "given"}};
  EXPECT_EQ(ResolveBuiltinParameters("{{VYQ::InstanceName}}", given).value_or("?"), "given");
  EXPECT_EQ(md_.CountFor(kPath), 1u);
}

TEST_F(InstanceNameTest, FailuresGiveCodeMinus12BeforeAnyPlaceholder) {
  md_.SetBody(kPath, "web-01");
  for (const char* category : {"classic", "hybrid", ""}) {
    networkcategory::Set(category);
    Table table{{"InstanceName", ""}};
    auto r = ResolveBuiltinParameters("{{VYQ::Unknown}}", table);
    ASSERT_FALSE(r);
    auto* exec = r.error().As<taskerrors::ExecutionError>();
    ASSERT_NE(exec, nullptr) << category;
    EXPECT_EQ(exec->ErrCode(), -12);
    EXPECT_EQ(r.error().Message(),
              "ResolvingInstanceNameFailed: Agent is not able to retrieve instance name");
  }
  EXPECT_EQ(md_.CountFor(kPath), 0u);
  networkcategory::Set("vpc");
  md_.Set(kPath, metadata::Reply{404, "not found"});
  Table table{{"InstanceName", ""}};
  auto r = ResolveBuiltinParameters("no placeholder", table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<taskerrors::ExecutionError>()->ErrCode(), -12);
  EXPECT_EQ(table["InstanceName"], "");
}

}  // namespace
}  // namespace morvex::parameters
