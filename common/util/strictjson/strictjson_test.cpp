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

// Every case holds for both decoders: the one that builds the document's values first and
// the one that streams into the records.
struct Decoder {
  const char* name;
  base::Result<void> (*decode)(std::string_view, Outer&);
};

class StrictJsonTest : public ::testing::TestWithParam<Decoder> {
 protected:
  base::Result<void> Run(std::string_view text, Outer& o) { return GetParam().decode(text, o); }
};

INSTANTIATE_TEST_SUITE_P(
    Decoders, StrictJsonTest,
    ::testing::Values(Decoder{"tree", [](std::string_view t, Outer& o) { return Unmarshal(t, o); }},
                      Decoder{"stream",
                              [](std::string_view t, Outer& o) { return UnmarshalStream(t, o); }}),
    [](const ::testing::TestParamInfo<Decoder>& info) { return std::string(info.param.name); });

TEST_P(StrictJsonTest, DecodesEveryKindAndMatchesKeysExactlyFirst) {
  Outer o;
  auto r = Run(R"({"Id":"x","ID":"y","ON":true,"small":-2147483648,"big":9007199254740993,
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

TEST_P(StrictJsonTest, NullLeavesZeroValuesAndLastRepeatedKeyWins) {
  Outer o;
  auto r = Run(R"({"id":null,"on":null,"small":null,"real":null,"maybe":null,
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

TEST_P(StrictJsonTest, AnyWrongTypeOrRangeFailsTheWholeDecode) {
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
    EXPECT_FALSE(Run(text, o)) << text;
  }
}

TEST_P(StrictJsonTest, ErrorsNameTheField) {
  Outer o;
  auto r = Run(R"({"items":[{},{"count":"2"}]})", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(cannot decode string into integer field "items[1].count")");
  r = Run(R"({"small":4294967296})", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(number 4294967296 out of range for integer field "small")");
}

TEST_P(StrictJsonTest, SyntaxErrorsDoNotQuoteTheText) {
  Outer o;
  for (const char* text : {R"({"id": "c2VjcmV0IHNjcmlwdA)", R"({"id": c2VjcmV0})"}) {
    auto r = Run(text, o);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message().find("c2VjcmV0"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("column"), std::string::npos) << r.error().Message();
  }
}

TEST_P(StrictJsonTest, RefusesDeepNestingBeforeParsing) {
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  Outer o;
  EXPECT_FALSE(Run(deep, o));
  // Brackets inside strings, escaped quotes included, do not count.
  std::string quoted = R"({"id":")" + std::string(1000, '[') + R"(\"[[["})";
  ASSERT_TRUE(Run(quoted, o));
  EXPECT_EQ(o.id.size(), 1004u);
  // Far beyond the limit (a few megabytes): refused without building the value.
  std::string huge(4 << 20, '{');
  EXPECT_FALSE(Run(huge, o));
  std::string atLimit(kMaxDepth - 1, '[');
  atLimit = R"({"unknown":)" + atLimit + std::string(kMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(Run(atLimit, o)) << "exactly the limit is accepted";
}

// A lone surrogate escape reads as U+FFFD; pairs, other escapes and what is not an escape
// stay as they were, and broken escapes are still errors.
TEST_P(StrictJsonTest, LoneSurrogatesReadAsTheReplacementCharacter) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json;  // the string's text between the quotes
    std::string want;
  };
  for (const Case& c : {
           Case{R"(\ud800)", kFffd},
           Case{R"(a\udc00b)", "a" + kFffd + "b"},
           Case{R"(\uDBFFx)", kFffd + "x"},
           Case{R"(\ud800\udc00)", "\xF0\x90\x80\x80"},
           Case{R"(\ud800\ud800\udc00)", kFffd + "\xF0\x90\x80\x80"},
           Case{R"(\udc00\ud800)", kFffd + kFffd},
           Case{R"(\ud800\n)", kFffd + "\n"},
           Case{R"(\\ud800)", R"(\ud800)"},  // an escaped backslash, then plain text
           Case{R"(\u00e9\"\/)", "\xC3\xA9\"/"},
       }) {
    Outer o;
    std::string text = R"({"id":")" + c.json + R"(","ID":"\ud800"})";
    auto r = Run(text, o);
    ASSERT_TRUE(r) << c.json << ": " << r.error().Message();
    EXPECT_EQ(o.id, c.want) << c.json;
    EXPECT_EQ(o.ID, kFffd) << c.json;
  }
  for (const char* bad : {R"({"id":"\x"})", R"({"id":"\u12"})", R"({"id":"\ud80"})",
                          R"({"id":"\ud800)", "{\"id\":\"\x01\"}", R"({"small":"\ud800"})"}) {
    Outer o;
    EXPECT_FALSE(Run(bad, o)) << bad;
  }
}

TEST(StrictJsonStreamTest, ListsAndMapsBeyondTheLimitsFail) {
  struct Case {
    std::string json;
    StreamLimits limits;
    std::string error;  // empty: decoded
  };
  for (const Case& c : {
           Case{R"({"items":[{},{}],"table":{"a":"","b":""}})", {2, 4}, ""},
           Case{R"({"items":[{},{},{}]})", {2, 100}, R"(more than 2 items in field "items")"},
           Case{R"({"table":{"a":"","b":"","c":""}})",
                {2, 100},
                R"(more than 2 items in field "table")"},
           // A repeated key of a table keeps one member, and counts in all as often as it
           // comes.
           Case{R"({"table":{"a":"","a":"","a":""}})", {2, 100}, ""},
           Case{R"({"table":{"a":"","a":"","a":""}})", {100, 2}, "more than 2 items in all"},
           Case{R"({"items":[{},{}],"table":{"a":"","b":""}})", {2, 3}, "more than 3 items in all"},
           // Unknown keys are skipped whole, whatever they hold.
           Case{R"({"unknown":[1,2,3,{"a":[4,5,6]}],"items":[]})", {2, 2}, ""},
       }) {
    Outer o;
    auto r = UnmarshalStream(c.json, o, c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Message(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace morvex::strictjson
