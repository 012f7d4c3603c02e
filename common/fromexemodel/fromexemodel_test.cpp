#include "common/fromexemodel/fromexemodel.h"

#include <gtest/gtest.h>

namespace morvex::fromexemodel {
namespace {

TEST(FromExeModelTest, ProvisionOutputKeysIgnoreCaseAndUnknownKeys) {
  auto out = DecodeProvisionOutputV1(R"({
    "SCHEMAVERSION": "1.0", "extra": [1, 2],
    "Result": {"cacertificate": "PEM", "ServerDomain": "srv.example",
               "extrahttpheaders": {"X-One": "1", "x-two": ""}, "REGIONID": "cn-test",
               "other": {"a": 1}}})");
  ASSERT_FALSE(out.err) << out.err->Message();
  EXPECT_EQ(out.value.schemaVersion, "1.0");
  EXPECT_EQ(out.value.result.caCertificate, "PEM");
  EXPECT_EQ(out.value.result.serverDomain, "srv.example");
  EXPECT_EQ(out.value.result.regionId, "cn-test");
  std::map<std::string, std::string> want{{"X-One", "1"}, {"x-two", ""}};
  EXPECT_EQ(out.value.result.extraHTTPHeaders, want);
}

TEST(FromExeModelTest, MalformedProvisionOutputs) {
  struct Case {
    const char* name;
    std::string text;
    bool wantErr;
  };
  std::vector<Case> cases = {
      {"empty", "", true},
      {"not JSON", "garbage\x01\x02", true},
      {"trailing text", R"({"schemaVersion":"1.0"} x)", true},
      {"a list at the top", R"([1])", true},
      {"number for the domain", R"({"schemaVersion":"1.0","result":{"serverDomain":5}})", true},
      {"number for a header", R"({"schemaVersion":"1.0","result":{"extraHTTPHeaders":{"a":1}}})",
       true},
      {"text for the result", R"({"schemaVersion":"1.0","result":"x"})", true},
      {"number for the version", R"({"schemaVersion":1.0})", true},
      {"nulls leave values empty", R"({"schemaVersion":"1.0","result":{"serverDomain":null}})",
       false},
      {"no result at all", R"({"schemaVersion":"1.0"})", false},
      {"nested too deeply",
       R"({"schemaVersion":"1.0","result":{"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = DecodeProvisionOutputV1(c.text);
    EXPECT_EQ(out.err.has_value(), c.wantErr);
  }
}

TEST(FromExeModelTest, ErrorOutputKeepsWhatWasReadBesideATypeMismatch) {
  auto out = DecodeErrorOutputV1(R"({"schemaversion":"1.0","Error":[
      {"Code":"GetServerDomainError","MESSAGE":"no domain"},
      {"code":"Other","message":"ignored later"},
      {"code":"GetRegionIdError","message":7}]})");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.value.schemaVersion, "1.0");
  ASSERT_EQ(out.value.error.size(), 3u);
  EXPECT_EQ(out.value.error[0].code, "GetServerDomainError");
  EXPECT_EQ(out.value.error[0].message, "no domain");
  EXPECT_EQ(out.value.error[2].code, "GetRegionIdError");
  EXPECT_EQ(out.value.error[2].message, "");

  auto empty = DecodeErrorOutputV1("");
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->Message(), "unexpected end of JSON input");
  EXPECT_EQ(empty.value.schemaVersion, "");

  auto fine = DecodeErrorOutputV1(R"({"schemaVersion":"1.0","error":null})");
  EXPECT_FALSE(fine.err);
  EXPECT_TRUE(fine.value.error.empty());
}

}  // namespace
}  // namespace morvex::fromexemodel
