#include "common/util/jsonutil/jsonutil.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvex::jsonutil {
namespace {

struct Inner {
  int64_t n = 0;
  static auto JsonFields() { return std::make_tuple(Field("n", &Inner::n)); }
};

struct Outer {
  std::string name;
  int timeout = 0;
  bool enabled = false;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::unordered_map<std::string, int> counts;
  std::string skipped;
  static auto JsonFields() {
    return std::make_tuple(Field("name", &Outer::name), Field("timeout", &Outer::timeout),
                           Field("enabled", &Outer::enabled), Field("ratio", &Outer::ratio),
                           Field("note", &Outer::note), Field("items", &Outer::items),
                           Field("counts", &Outer::counts), OmitEmpty("skipped", &Outer::skipped));
  }
};

TEST(MarshalTest, TextStaysUnescapedAndEndsWithNewline) {
  EXPECT_EQ(*Marshal(std::string("a<b")), "\"a<b\"\n");
  EXPECT_EQ(*Marshal(std::string("x & y > z")), "\"x & y > z\"\n");
}

TEST(MarshalTest, RecordsInFieldOrderMapsSorted) {
  Outer o;
  o.name = "p";
  o.timeout = 60;
  o.ratio = 0.5;
  o.items = {{1}, {-2}};
  o.counts = {{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(*Marshal(o),
            "{\"name\":\"p\",\"timeout\":60,\"enabled\":false,\"ratio\":0.5,\"note\":null,"
            "\"items\":[{\"n\":1},{\"n\":-2}],\"counts\":{\"a\":1,\"b\":2,\"c\":3}}\n");
  o.skipped = "here";
  o.note = "n";
  o.items.clear();
  o.counts.clear();
  EXPECT_EQ(*Marshal(o),
            "{\"name\":\"p\",\"timeout\":60,\"enabled\":false,\"ratio\":0.5,\"note\":\"n\","
            "\"items\":[],\"counts\":{},\"skipped\":\"here\"}\n");
}

TEST(MarshalTest, NotFiniteNumberIsAnError) {
  auto r = Marshal(std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

TEST(WriteTest, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"</script>", "\"</script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(*Write(Value::String(c.in)), c.want) << c.in;
}

TEST(WriteTest, Indented) {
  Value v = Value::Object();
  v.members.emplace_back("a", Value::Number("1"));
  Value list = Value::Array();
  list.items.push_back(Value::Bool(true));
  list.items.push_back(Value::Object());
  v.members.emplace_back("b", list);
  v.members.emplace_back("c", Value::Array());
  EXPECT_EQ(*Write(v, 4),
            "{\n    \"a\": 1,\n    \"b\": [\n        true,\n        {}\n    ],\n    \"c\": []\n}");
}

TEST(FormatRealTest, ShortestForms) {
  struct Case {
    double d;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {60, "60"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatReal(c.d), c.want) << c.want;
  EXPECT_EQ(FormatReal(0.1f), "0.1");
}

TEST(ParseTest, KeepsLiteralsOrderAndDuplicates) {
  auto v = Parse(R"( {"b": 1.50, "a": [true, null, "s"], "b": 12345678901234567890123} )");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->kind, Value::Kind::kObject);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[0].second.text, "1.50");
  EXPECT_EQ(v->members[1].second.items.size(), 3u);
  EXPECT_EQ(v->members[1].second.items[1].kind, Value::Kind::kNull);
  EXPECT_EQ(v->members[2].second.text, "12345678901234567890123");
  // Reading and writing again gives the same text, literals untouched.
  EXPECT_EQ(*Write(*v), R"({"b":1.50,"a":[true,null,"s"],"b":12345678901234567890123})");
}

TEST(ParseTest, Errors) {
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "nul"}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message().rfind("invalid JSON: ", 0), 0u) << v.error().Message();
  }
}

// 2 MB of nested arrays or objects is refused as it is read; at the limit the value is
// read, copied and written.
TEST(ParseTest, NestingIsBounded) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth, '}');

  for (const std::string& text : {arrays(kMaxDepth), objects}) {
    EXPECT_FALSE(NestsTooDeeply(text));
    auto v = Parse(text);
    ASSERT_TRUE(v) << v.error().Message();
    const Value copy = *v;
    EXPECT_EQ(*Write(copy), text);
  }

  for (const std::string& text : {arrays(kMaxDepth + 1), arrays(1 << 20), "[" + objects + "]"}) {
    EXPECT_TRUE(NestsTooDeeply(text));
    auto v = Parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "invalid JSON: exceeded max depth");
  }
  // Brackets inside strings do not count, escaped quotes included.
  const std::string inString = R"(["a\")" + std::string(1000, '[') + R"("])";
  EXPECT_FALSE(NestsTooDeeply(inString));
  EXPECT_TRUE(Parse(inString));
}

TEST(EscapeHTMLTest, OnlyTheThreeCharactersChange) {
  auto text = Write(Value::String("a<b>&c\"\\"));
  ASSERT_TRUE(text);
  EXPECT_EQ(EscapeHTML(*text), R"("a\u003cb\u003e\u0026c\"\\")");
  auto back = Parse(EscapeHTML(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "a<b>&c\"\\");
}

}  // namespace
}  // namespace morvex::jsonutil
