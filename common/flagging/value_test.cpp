#include "common/flagging/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvex::flagging {
namespace {

TEST(ValueTest, SwitchAcceptsExactlyTwoWords) {
  struct Case {
    const char* text;
    bool ok;
    bool want;
  };
  const Case cases[] = {
      {"enabled", true, true},    {"disabled", true, false},  {"Enabled", false, false},
      {"DISABLED", false, false}, {" enabled", false, false}, {"enabled ", false, false},
      {"", false, false},         {"true", false, false},     {"1", false, false},
      {"enable", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boolVar v(!c.want);
    auto checked = v.ParseAndSet(c.text, false);
    EXPECT_EQ(v.GetValue(), !c.want) << "set=false stores nothing";
    auto r = v.ParseAndSet(c.text, true);
    ASSERT_EQ(bool(r), c.ok);
    ASSERT_EQ(bool(checked), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.GetValue(), c.want);
      EXPECT_EQ(std::get<bool>(v.Get()), c.want);
      EXPECT_EQ(v.GetString(), c.text);
    } else {
      EXPECT_TRUE(r.error().Is(ErrTypeNotMatch()));
      EXPECT_EQ(r.error().Message(), "type mismatch");
      EXPECT_EQ(v.GetValue(), !c.want);
    }
  }
}

TEST(ValueTest, IntegerWithin32BitRange) {
  struct Case {
    const char* text;
    const char* err;  // nullptr when valid
    int64_t want;
  };
  const Case cases[] = {
      {"0", nullptr, 0},
      {"+5", nullptr, 5},
      {"-5", nullptr, -5},
      {"007", nullptr, 7},
      {"2147483647", nullptr, 2147483647},
      {"-2147483648", nullptr, -2147483648LL},
      {"2147483648", "value out of range", 0},
      {"-2147483649", "value out of range", 0},
      {"3000000000", "value out of range", 0},
      {"99999999999999999999999999", "value out of range", 0},
      {"", "invalid syntax", 0},
      {"+", "invalid syntax", 0},
      {"-", "invalid syntax", 0},
      {"abc", "invalid syntax", 0},
      {"1.5", "invalid syntax", 0},
      {" 1", "invalid syntax", 0},
      {"1 ", "invalid syntax", 0},
      {"0x10", "invalid syntax", 0},
      {"1_000", "invalid syntax", 0},
      {"1e3", "invalid syntax", 0},
      {"+-1", "invalid syntax", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    intVar v(42);
    auto r = v.ParseAndSet(c.text, true);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(v.GetValue(), c.want);
      EXPECT_EQ(std::get<int64_t>(v.Get()), c.want);
      EXPECT_EQ(v.GetString(), std::to_string(c.want));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "parse integer \"" + std::string(c.text) + "\": " + c.err);
      EXPECT_EQ(v.GetValue(), 42);
    }
  }
}

TEST(ValueTest, RealAcceptsDecimalAndExponentOnly) {
  struct Case {
    const char* text;
    const char* err;
    double want;
  };
  const Case cases[] = {
      {"20", nullptr, 20},
      {"12.5", nullptr, 12.5},
      {"1e2", nullptr, 100},
      {"1E-3", nullptr, 0.001},
      {"+3", nullptr, 3},
      {"-0.25", nullptr, -0.25},
      {".5", nullptr, 0.5},
      {"5.", nullptr, 5},
      {"2.5e+1", nullptr, 25},
      {"1e-400", nullptr, 0},
      {"1e400", "value out of range", 0},
      {"-1e400", "value out of range", 0},
      {"inf", "invalid syntax", 0},
      {"+Inf", "invalid syntax", 0},
      {"infinity", "invalid syntax", 0},
      {"nan", "invalid syntax", 0},
      {"NaN", "invalid syntax", 0},
      {"0x1p3", "invalid syntax", 0},
      {"0x10", "invalid syntax", 0},
      {"", "invalid syntax", 0},
      {".", "invalid syntax", 0},
      {"e5", "invalid syntax", 0},
      {"1e", "invalid syntax", 0},
      {"1e+", "invalid syntax", 0},
      {"1.2.3", "invalid syntax", 0},
      {" 1", "invalid syntax", 0},
      {"1 ", "invalid syntax", 0},
      {"1,5", "invalid syntax", 0},
      {"1_0", "invalid syntax", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    floatVar v(7);
    auto r = v.ParseAndSet(c.text, true);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(v.GetValue(), c.want);
      EXPECT_EQ(std::get<double>(v.Get()), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "parse real \"" + std::string(c.text) + "\": " + c.err);
      EXPECT_EQ(v.GetValue(), 7);
    }
  }
}

TEST(ValueTest, RealTextForm) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {20, "20"},
      {12.5, "12.5"},
      {100, "100"},
      {0, "0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {-1.5e-05, "-1.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    floatVar v(c.v);
    EXPECT_EQ(v.GetString(), c.want);
    // Every text form reads back to the same value.
    auto back = ParseReal(v.GetString());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
}

TEST(ValueTest, CopyIsIndependent) {
  intVar original(500);
  auto copy = original.Copy();
  ASSERT_TRUE(copy->ParseAndSet("7", true));
  EXPECT_EQ(original.GetValue(), 500);
  EXPECT_EQ(copy->GetString(), "7");
  EXPECT_NE(dynamic_cast<intVar*>(copy.get()), nullptr);
}

}  // namespace
}  // namespace morvex::flagging
