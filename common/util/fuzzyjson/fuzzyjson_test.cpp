#include "common/util/fuzzyjson/fuzzyjson.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvex::fuzzyjson {
namespace {

using jsonutil::Field;

struct Config {
  std::string entry;
  int timeout = -1;
  static auto JsonFields() {
    return std::make_tuple(Field("entry", &Config::entry), Field("timeout", &Config::timeout));
  }
};

struct Plugin {
  std::string name;
  int64_t timeout = -1;
  int8_t small = -1;
  uint16_t port = 7;
  double ratio = -1;
  float weight = -1;
  bool persist = false;
  Config config;
  std::map<std::string, std::string> labels;
  std::vector<Config> list;
  std::optional<int> maybe;
  static auto JsonFields() {
    return std::make_tuple(Field("name", &Plugin::name), Field("timeout", &Plugin::timeout),
                           Field("small", &Plugin::small), Field("port", &Plugin::port),
                           Field("ratio", &Plugin::ratio), Field("weight", &Plugin::weight),
                           Field("persist", &Plugin::persist), Field("config", &Plugin::config),
                           Field("labels", &Plugin::labels), Field("list", &Plugin::list),
                           Field("maybe", &Plugin::maybe));
  }
};

TEST(UnmarshalTest, IntegerFieldAcceptsNumbersTextsBooleansAndNull) {
  struct Case {
    std::string json;
    int64_t want;
  };
  const Case cases[] = {
      {R"({"timeout": "60"})", 60},   {R"({"timeout": 60.9})", 60}, {R"({"timeout": -60.9})", -60},
      {R"({"timeout": "60.9"})", 60}, {R"({"timeout": ""})", 0},    {R"({"timeout": true})", 1},
      {R"({"timeout": false})", 0},   {R"({"timeout": null})", 0},  {R"({"timeout": 42})", 42},
      {R"({"timeout": "-7"})", -7},   {R"({"TimeOut": 5})", 5},  // keys ignore ASCII case
      {R"({"other": 5})", -1},  // a missing key leaves the field as it was
  };
  for (const auto& c : cases) {
    Plugin p;
    auto r = Unmarshal(c.json, p);
    ASSERT_TRUE(r) << c.json << ": " << r.error().Message();
    EXPECT_EQ(p.timeout, c.want) << c.json;
  }
}

TEST(UnmarshalTest, TextFieldTakesLiteralsAndRecordTakesArrayAsEmpty) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name": 12})", "12"}, {R"({"name": 1.50})", "1.50"}, {R"({"name": true})", "true"},
      {R"({"name": null})", ""}, {R"({"name": "a<b"})", "a<b"}, {R"({"name": -1e3})", "-1e3"},
  };
  for (const auto& c : cases) {
    Plugin p;
    p.name = "before";
    ASSERT_TRUE(Unmarshal(c.json, p)) << c.json;
    EXPECT_EQ(p.name, c.want) << c.json;
  }
  for (std::string json : {R"({"config": []})", R"({"config": [1, 2, {"entry": "x"}]})"}) {
    Plugin p;
    ASSERT_TRUE(Unmarshal(json, p)) << json;
    EXPECT_EQ(p.config.entry, "") << json;
    EXPECT_EQ(p.config.timeout, -1) << json;
  }
  Plugin p;
  ASSERT_TRUE(Unmarshal(R"({"labels": ["a"], "list": [[], {"timeout": "3"}]})", p));
  EXPECT_TRUE(p.labels.empty());
  ASSERT_EQ(p.list.size(), 2u);
  EXPECT_EQ(p.list[1].timeout, 3);
}

TEST(UnmarshalTest, RealsBooleansMapsAndOptionals) {
  Plugin p;
  ASSERT_TRUE(Unmarshal(R"({"ratio": "2.5", "weight": true, "persist": true,
                          "labels": {"k": 1, "j": "v"}, "maybe": "9",
                          "config": {"entry": "run.sh", "timeout": "30", "extra": [1]},
                          "unknown": {"deep": [1, 2]}})",
                        p));
  EXPECT_EQ(p.ratio, 2.5);
  EXPECT_EQ(p.weight, 1.0f);
  EXPECT_TRUE(p.persist);
  EXPECT_EQ(p.labels, (std::map<std::string, std::string>{{"j", "v"}, {"k", "1"}}));
  EXPECT_EQ(p.maybe, 9);
  EXPECT_EQ(p.config.entry, "run.sh");
  EXPECT_EQ(p.config.timeout, 30);

  ASSERT_TRUE(Unmarshal(R"({"ratio": null, "maybe": null, "persist": null})", p));
  EXPECT_EQ(p.ratio, 0);
  EXPECT_FALSE(p.maybe.has_value());
  EXPECT_TRUE(p.persist);  // null leaves a boolean as it was
}

TEST(UnmarshalTest, Errors) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name": [1]})", "cannot decode array into text field \"name\""},
      {R"({"name": {}})", "cannot decode object into text field \"name\""},
      {R"({"timeout": "abc"})", "cannot parse \"abc\" as an integer for field \"timeout\""},
      {R"({"timeout": "1e3"})", "cannot parse \"1e3\" as an integer for field \"timeout\""},
      {R"({"timeout": [60]})", "cannot decode array into integer field \"timeout\""},
      {R"({"small": 300})", "value 300 out of range for field \"small\""},
      {R"({"small": "200.5"})", "value 200.5 out of range for field \"small\""},
      {R"({"timeout": 1e30})", "cannot parse \"1e30\" as an integer for field \"timeout\""},
      {R"({"timeout": 1.0e30})", "value 1.0e30 out of range for field \"timeout\""},
      {R"({"port": -1})", "value -1 out of range for field \"port\""},
      {R"({"port": 65536})", "value 65536 out of range for field \"port\""},
      {R"({"ratio": {}})", "cannot decode object into real field \"ratio\""},
      {R"({"ratio": "x"})", "cannot parse \"x\" as a number for field \"ratio\""},
      {R"({"persist": "true"})", "cannot decode string into boolean field \"persist\""},
      {R"({"config": "x"})", "cannot decode string into record field \"config\""},
      {R"({"list": {}})", "cannot decode object into list field \"list\""},
      {R"({"list": [{"timeout": []}]})",
       "cannot decode array into integer field \"list[0].timeout\""},
      {R"({"labels": {"a": []}})", "cannot decode array into text field \"labels.a\""},
  };
  for (const auto& c : cases) {
    Plugin p;
    auto r = Unmarshal(c.json, p);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.want) << c.json;
  }
  Plugin p;
  auto syntax = Unmarshal(R"({"name": "x",})", p);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(p.name, "");  // a syntax error decodes nothing
}

TEST(UnmarshalFileTest, ReturnsBytesReadOrTheReadError) {
  char tmpl[] = "/tmp/fuzzyjson_test_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string text = R"({"name": "n", "timeout": "5"})";
  std::ofstream(tmpl) << text;

  Plugin p;
  std::string content = "stale";
  ASSERT_TRUE(UnmarshalFile(tmpl, p, &content));
  EXPECT_EQ(content, text);
  EXPECT_EQ(p.timeout, 5);

  std::ofstream(tmpl) << "{oops";
  auto bad = UnmarshalFile(tmpl, p, &content);
  EXPECT_FALSE(bad);
  EXPECT_EQ(content, "{oops");  // the bytes come back with a decoding error
  unlink(tmpl);

  auto missing = UnmarshalFile(tmpl, p, &content);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(content, "");
}

TEST(MarshalTest, IndentedWithSortedMapKeys) {
  EXPECT_EQ(*Marshal(Config{"a<b", 60}), "{\n    \"entry\": \"a<b\",\n    \"timeout\": 60\n}\n");
  std::map<std::string, std::vector<int>> m{{"z", {1, 2}}, {"a", {}}};
  EXPECT_EQ(*Marshal(m), "{\n    \"a\": [],\n    \"z\": [\n        1,\n        2\n    ]\n}\n");
}

TEST(MarshalTest, RoundTripThroughTolerantDecoding) {
  Plugin in;
  in.name = "svc";
  in.timeout = 3600;
  in.port = 8080;
  in.ratio = 0.25;
  in.labels = {{"a", "1"}};
  in.list = {{"x", 1}};
  in.maybe = 4;
  auto text = Marshal(in);
  ASSERT_TRUE(text);
  Plugin out;
  ASSERT_TRUE(Unmarshal(*text, out));
  EXPECT_EQ(*Marshal(out), *text);
}

}  // namespace
}  // namespace morvex::fuzzyjson
