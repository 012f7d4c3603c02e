#include "sdk/responses/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace morvex::sdk::responses {
namespace {

using jsonutil::Field;

struct Inner {
  std::string Name;
  int32_t Count = 0;
  std::vector<std::string> Tags;
  static auto JsonFields() {
    return std::make_tuple(Field("Name", &Inner::Name), Field("Count", &Inner::Count),
                           Field("Tags", &Inner::Tags));
  }
};

struct Sample {
  std::string Text;
  bool Flag = false;
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int16_t I16 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::vector<int32_t> Ints;
  std::map<std::string, bool> Flags;
  Inner Nested;
  std::vector<Inner> Items;
  std::optional<int64_t> Opt;
  jsonutil::Value Raw;
  static auto JsonFields() {
    return std::make_tuple(
        Field("Text", &Sample::Text), Field("Flag", &Sample::Flag), Field("I8", &Sample::I8),
        Field("U8", &Sample::U8), Field("I16", &Sample::I16), Field("U16", &Sample::U16),
        Field("I32", &Sample::I32), Field("U32", &Sample::U32), Field("I64", &Sample::I64),
        Field("U64", &Sample::U64), Field("F32", &Sample::F32), Field("F64", &Sample::F64),
        Field("Ints", &Sample::Ints), Field("Flags", &Sample::Flags),
        Field("Nested", &Sample::Nested), Field("Items", &Sample::Items),
        Field("Opt", &Sample::Opt), Field("Raw", &Sample::Raw));
  }
};

base::Result<Sample> Read(const std::string& json) {
  auto v = jsonutil::Parse(json);
  if (!v) return base::Fail(v.error());
  Sample s;
  auto r = DecodeJson(*v, s);
  if (!r) return base::Fail(r.error());
  return s;
}

TEST(JsonReaderTest, ScalarTable) {
  struct Case {
    const char* json;
    std::function<bool(const Sample&)> check;
  };
  const Case cases[] = {
      // Texts.
      {R"({"Text":"a"})", [](const Sample& s) { return s.Text == "a"; }},
      {R"({"Text":1.50})", [](const Sample& s) { return s.Text == "1.50"; }},
      {R"({"Text":-2e10})", [](const Sample& s) { return s.Text == "-2e10"; }},
      {R"({"Text":true})", [](const Sample& s) { return s.Text == "true"; }},
      {R"({"Text":false})", [](const Sample& s) { return s.Text == "false"; }},
      {R"({"Text":null})", [](const Sample& s) { return s.Text.empty(); }},
      // Booleans.
      {R"({"Flag":"True"})", [](const Sample& s) { return s.Flag; }},
      {R"({"Flag":"TRUE"})", [](const Sample& s) { return s.Flag; }},
      {R"({"Flag":"false"})", [](const Sample& s) { return !s.Flag; }},
      {R"({"Flag":""})", [](const Sample& s) { return !s.Flag; }},
      {R"({"Flag":2})", [](const Sample& s) { return s.Flag; }},
      {R"({"Flag":-1})", [](const Sample& s) { return s.Flag; }},
      {R"({"Flag":0})", [](const Sample& s) { return !s.Flag; }},
      {R"({"Flag":null})", [](const Sample& s) { return !s.Flag; }},
      {R"({"Flag":true})", [](const Sample& s) { return s.Flag; }},
      // Integers.
      {R"({"I32":"12"})", [](const Sample& s) { return s.I32 == 12; }},
      {R"({"I32":""})", [](const Sample& s) { return s.I32 == 0; }},
      {R"({"I32":null})", [](const Sample& s) { return s.I32 == 0; }},
      {R"({"I32":true})", [](const Sample& s) { return s.I32 == 1; }},
      {R"({"I32":false})", [](const Sample& s) { return s.I32 == 0; }},
      {R"({"I32":"1.9"})", [](const Sample& s) { return s.I32 == 1; }},
      {R"({"I32":-1.9})", [](const Sample& s) { return s.I32 == -1; }},
      {R"({"I32":2147483647})", [](const Sample& s) { return s.I32 == 2147483647; }},
      {R"({"I32":-2147483648})", [](const Sample& s) { return s.I32 == INT32_MIN; }},
      {R"({"U32":4294967295})", [](const Sample& s) { return s.U32 == 4294967295u; }},
      {R"({"I8":-128,"U8":255,"I16":-32768,"U16":65535})",
       [](const Sample& s) {
         return s.I8 == -128 && s.U8 == 255 && s.I16 == -32768 && s.U16 == 65535;
       }},
      {R"({"I64":"9223372036854775807","U64":18446744073709551615})",
       [](const Sample& s) { return s.I64 == INT64_MAX && s.U64 == UINT64_MAX; }},
      {R"({"I64":-9223372036854775808})", [](const Sample& s) { return s.I64 == INT64_MIN; }},
      // Floating point.
      {R"({"F32":"2.5","F64":"1e-3"})",
       [](const Sample& s) { return s.F32 == 2.5f && s.F64 == 0.001; }},
      {R"({"F32":true,"F64":null})", [](const Sample& s) { return s.F32 == 1.0f && s.F64 == 0.0; }},
      {R"({"F64":""})", [](const Sample& s) { return s.F64 == 0.0; }},
      // Inside lists, maps, nested records, optionals; unknown members skipped.
      {R"({"Ints":["1",2,"3.7",true,null]})",
       [](const Sample& s) {
         return s.Ints == std::vector<int32_t>{1, 2, 3, 1, 0};
       }},
      {R"({"Flags":{"a":"TRUE","b":0}})",
       [](const Sample& s) { return s.Flags.at("a") && !s.Flags.at("b"); }},
      {R"({"Nested":{"Name":7,"Count":"4","Tags":[1,"x"]}})",
       [](const Sample& s) {
         return s.Nested.Name == "7" && s.Nested.Count == 4 &&
                s.Nested.Tags == std::vector<std::string>{"1", "x"};
       }},
      {R"({"Items":[{"Name":"a"},{"Count":1.0}]})",
       [](const Sample& s) {
         return s.Items.size() == 2 && s.Items[0].Name == "a" && s.Items[1].Count == 1;
       }},
      {R"({"Opt":"5","Other":{"deep":[1]},"Raw":{"k":[1,"2"]}})",
       [](const Sample& s) {
         return s.Opt == 5 && s.Raw.kind == jsonutil::Value::Kind::kObject &&
                s.Raw.members.size() == 1;
       }},
      // Names match exactly.
      {R"({"text":"x","TEXT":"y","flag":true,"i32":5})",
       [](const Sample& s) { return s.Text.empty() && !s.Flag && s.I32 == 0; }},
  };
  for (const auto& c : cases) {
    auto s = Read(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error().Message();
    EXPECT_TRUE(c.check(*s)) << c.json;
  }
}

TEST(JsonReaderTest, ErrorTable) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"Text":{}})", "fuzzyStringDecoder: not number or string or bool, field \"Text\""},
      {R"({"Text":[]})", "fuzzyStringDecoder: not number or string or bool"},
      {R"({"Flag":"yes"})", "fuzzyBoolDecoder: unsupported bool value: yes"},
      {R"({"Flag":"YES"})", "fuzzyBoolDecoder: unsupported bool value: yes"},
      {R"({"Flag":0.5})", "get value from json.number failed"},
      {R"({"Flag":1e3})", "get value from json.number failed"},
      {R"({"Flag":[true]})", "fuzzyBoolDecoder: not number or string or nil"},
      {R"({"I32":{}})", "fuzzyIntegerDecoder: not number or string"},
      {R"({"I32":1.5e10})", "fuzzy decode int32: exceed range"},
      {R"({"I32":2147483648})", "fuzzy decode int32: exceed range"},
      {R"({"I32":"-2147483649"})", "fuzzy decode int32: exceed range"},
      {R"({"I32":2147483647.5})", "fuzzy decode int32: exceed range"},
      {R"({"U32":4294967296})", "fuzzy decode uint32: exceed range"},
      {R"({"U32":-1})", "fuzzy decode uint32: exceed range"},
      {R"({"U8":-1})", "fuzzy decode uint8: exceed range"},
      {R"({"U8":256})", "fuzzy decode uint8: exceed range"},
      {R"({"U8":-0.5})", "fuzzy decode uint8: exceed range"},
      {R"({"I8":128})", "fuzzy decode int8: exceed range"},
      {R"({"I8":-128.5})", "fuzzy decode int8: exceed range"},
      {R"({"I16":"32768"})", "fuzzy decode int16: exceed range"},
      {R"({"U16":65536.0})", "fuzzy decode uint16: exceed range"},
      {R"({"I64":9223372036854775808})", "fuzzy decode int64: exceed range"},
      {R"({"I64":9.3e18})", "fuzzy decode int64: exceed range"},
      {R"({"U64":18446744073709551616})", "fuzzy decode uint64: exceed range"},
      {R"({"U64":1.9e19})", "fuzzy decode uint64: exceed range"},
      {R"({"I32":"abc"})", "fuzzy decode int32: not a number: abc"},
      {R"({"I32":"1.2.3"})", "fuzzy decode int32: not a number: 1.2.3"},
      {R"({"F32":[]})", "nullableFuzzyFloat32Decoder: not number or string"},
      {R"({"F64":{}})", "nullableFuzzyFloat64Decoder: not number or string"},
      {R"({"F64":"x"})", "nullableFuzzyFloat64Decoder: not a number: x"},
      {R"({"Ints":[1,"x"]})", "fuzzy decode int32: not a number: x, field \"Ints[1]\""},
      {R"({"Ints":{}})", "list: not an array"},
      {R"({"Flags":{"a":"on"}})", "unsupported bool value: on, field \"Flags.a\""},
      {R"({"Nested":{"Count":3000000000}})", "exceed range, field \"Nested.Count\""},
      {R"({"Items":[{},{"Name":{}}]})", "field \"Items[1].Name\""},
      {R"({"Nested":"x"})", "record: not an object"},
  };
  for (const auto& c : cases) {
    auto s = Read(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos)
        << c.json << " gave " << s.error().Message();
  }
}

TEST(JsonReaderTest, FirstErrorEndsTheWalk) {
  auto v = jsonutil::Parse(R"({"Text":"a","I8":300,"Flag":true})");
  ASSERT_TRUE(v);
  Sample s;
  EXPECT_FALSE(DecodeJson(*v, s));
  EXPECT_EQ(s.Text, "a");
  EXPECT_FALSE(s.Flag);
}

}  // namespace
}  // namespace morvex::sdk::responses
