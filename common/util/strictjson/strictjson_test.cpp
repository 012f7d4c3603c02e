#include "common/util/strictjson/strictjson.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvex::strictjson {
namespace {

struct Inner {
  std::string name;
  int32_t count = 0;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("name", &Inner::name),
                           jsonutil::Field("count", &Inner::count));
  }
};

struct Outer {
  std::string id;
  std::string ID;
  bool on = false;
  int32_t small = 0;
  int64_t big = 0;
  uint8_t byte = 0;
  double real = 0;
  std::optional<std::string> maybe;
  std::vector<Inner> items;
  std::map<std::string, std::string> table;
  Inner inner;
  static auto JsonFields() {
    return std::make_tuple(
        jsonutil::Field("id", &Outer::id), jsonutil::Field("ID", &Outer::ID),
        jsonutil::Field("on", &Outer::on), jsonutil::Field("small", &Outer::small),
        jsonutil::Field("big", &Outer::big), jsonutil::Field("byte", &Outer::byte),
        jsonutil::Field("real", &Outer::real), jsonutil::Field("maybe", &Outer::maybe),
        jsonutil::Field("items", &Outer::items), jsonutil::Field("table", &Outer::table),
        jsonutil::Field("inner", &Outer::inner));
  }
};

TEST(StrictJsonTest, DecodesEveryKindAndMatchesKeysExactlyFirst) {
  Outer o;
  auto r = Unmarshal(R"({"Id":"x","ID":"y","ON":true,"small":-2147483648,"big":9007199254740993,
      "byte":255,"real":1.5e3,"maybe":"m","items":[{"NAME":"a","count":2147483647},{}],
      "table":{"k":"v"},"inner":{"name":"n"},"unknown":[1,{"x":2}]})",
                     o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(o.id, "x");  // "Id" has no exact field, so it goes to "id" ignoring case
  EXPECT_EQ(o.ID, "y");
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.small, INT32_MIN);
  EXPECT_EQ(o.big, 9007199254740993LL);
  EXPECT_EQ(o.byte, 255);
  EXPECT_EQ(o.real, 1500);
  EXPECT_EQ(o.maybe, "m");
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[0].name, "a");
  EXPECT_EQ(o.items[0].count, INT32_MAX);
  EXPECT_EQ(o.items[1].count, 0);
  EXPECT_EQ(o.table, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(o.inner.name, "n");
}

TEST(StrictJsonTest, NullLeavesZeroValuesAndLastRepeatedKeyWins) {
  Outer o;
  auto r = Unmarshal(R"({"id":null,"on":null,"small":null,"real":null,"maybe":null,
      "items":null,"table":null,"inner":null,"big":1,"BIG":2})",
                     o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(o.id, "");
  EXPECT_FALSE(o.on);
  EXPECT_EQ(o.small, 0);
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_TRUE(o.items.empty());
  EXPECT_TRUE(o.table.empty());
  EXPECT_EQ(o.big, 2);
}

TEST(StrictJsonTest, AnyWrongTypeOrRangeFailsTheWholeDecode) {
  const char* cases[] = {
      R"({"id":1})",
      R"({"id":true})",
      R"({"id":{}})",
      R"({"on":"true"})",
      R"({"on":1})",
      R"({"small":"1"})",
      R"({"small":true})",
      R"({"small":1.0})",
      R"({"small":1e2})",
      R"({"small":2147483648})",
      R"({"small":-2147483649})",
      R"({"big":9223372036854775808})",
      R"({"byte":256})",
      R"({"byte":-1})",
      R"({"real":"1"})",
      R"({"real":1e400})",
      R"({"maybe":5})",
      R"({"items":{}})",
      R"({"items":[1]})",
      R"({"items":[{"count":"2"}]})",
      R"({"table":[]})",
      R"({"table":{"k":1}})",
      R"({"inner":[]})",
      R"({"inner":"x"})",
      R"([])",
      R"("text")",
      R"({"id":"x"} trailing)",
  };
  for (const char* text : cases) {
    Outer o;
    EXPECT_FALSE(Unmarshal(text, o)) << text;
  }
}

TEST(StrictJsonTest, ErrorsNameTheField) {
  Outer o;
  auto r = Unmarshal(R"({"items":[{},{"count":"2"}]})", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(cannot decode string into integer field "items[1].count")");
  r = Unmarshal(R"({"small":4294967296})", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(number 4294967296 out of range for integer field "small")");
}

TEST(StrictJsonTest, SyntaxErrorsDoNotQuoteTheText) {
  Outer o;
  for (const char* text : {R"({"id": "c2VjcmV0IHNjcmlwdA)", R"({"id": c2VjcmV0})"}) {
    auto r = Unmarshal(text, o);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message().find("c2VjcmV0"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("column"), std::string::npos) << r.error().Message();
  }
}

TEST(StrictJsonTest, RefusesDeepNestingBeforeParsing) {
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  Outer o;
  EXPECT_FALSE(Unmarshal(deep, o));
  // Brackets inside strings, escaped quotes included, do not count.
  std::string quoted = R"({"id":")" + std::string(1000, '[') + R"(\"[[["})";
  ASSERT_TRUE(Unmarshal(quoted, o));
  EXPECT_EQ(o.id.size(), 1004u);
  // Far beyond the limit (a few megabytes): refused without building the value.
  std::string huge(4 << 20, '{');
  EXPECT_FALSE(Unmarshal(huge, o));
  std::string atLimit(kMaxDepth - 1, '[');
  atLimit = R"({"unknown":)" + atLimit + std::string(kMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(Unmarshal(atLimit, o)) << "exactly the limit is accepted";
}

}  // namespace
}  // namespace morvex::strictjson
