#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvex::utf8 {
namespace {

constexpr std::string_view kR = "\xEF\xBF\xBD";  // U+FFFD

std::string Rs(int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += kR;
  return out;
}

struct DecodeCase {
  std::string_view name;
  std::string bytes;
  char32_t rune;
  std::size_t size;
  bool invalid;
};

TEST(Utf8Test, DecodeOneTakesOneCharacterOrOneBadByte) {
  const std::vector<DecodeCase> cases = {
      {"ascii", "a", U'a', 1, false},
      {"nul", std::string(1, '\0'), 0, 1, false},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2, false},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3, false},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4, false},
      {"well-formed U+FFFD", "\xEF\xBF\xBD", kReplacement, 3, false},
      {"highest", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, false},
      {"followed by more", "\xC3\xA9z", U'\u00E9', 2, false},
      {"stray continuation", "\x80", kReplacement, 1, true},
      {"overlong two", "\xC0\xAF", kReplacement, 1, true},
      {"overlong three", "\xE0\x80\xAF", kReplacement, 1, true},
      {"overlong four", "\xF0\x8F\xBF\xBF", kReplacement, 1, true},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1, true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacement, 1, true},
      {"F5 lead", "\xF5\x80\x80\x80", kReplacement, 1, true},
      {"FF", "\xFF", kReplacement, 1, true},
      {"truncated", "\xE2\x82", kReplacement, 1, true},
      {"bad second byte", "\xC3z", kReplacement, 1, true},
      {"bad third byte", "\xE2\x82z", kReplacement, 1, true},
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeOne(c.bytes);
    EXPECT_EQ(d.rune, c.rune) << c.name;
    EXPECT_EQ(d.size, c.size) << c.name;
    EXPECT_EQ(d.invalid, c.invalid) << c.name;
    if (c.invalid) {
      EXPECT_FALSE(IsValid(c.bytes)) << c.name;
    }
  }
}

TEST(Utf8Test, DecodeOneStartsAtTheGivenOffset) {
  const std::string s = "a\xE2\x82\xAC\x80";
  EXPECT_EQ(DecodeOne(s, 1).rune, U'\u20AC');
  EXPECT_TRUE(DecodeOne(s, 4).invalid);
  EXPECT_TRUE(DecodeOne(s, 2).invalid) << "a continuation byte starts nothing";
}

TEST(Utf8Test, IsValidChecksTheWholeText) {
  EXPECT_TRUE(IsValid(""));
  EXPECT_TRUE(IsValid("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValid("plain \xC3"));
  EXPECT_FALSE(IsValid("\xED\xBF\xBF"));
}

TEST(Utf8Test, RuneCountCountsCharactersAndBadBytesOneEach) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xE6\x8F\x92\xE4\xBB\xB6x"), 3u);  // two CJK characters and "x"
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80"), 1u);           // one character of four bytes
  EXPECT_EQ(RuneCount("a\xFF\xE6\x8F"), 4u);              // a bad byte, and a cut character: two
}

TEST(Utf8Test, DecodeLossyReplacesEachMaximalInvalidSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ok\n", "ok\n"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a\x80z", "a" + Rs(1) + "z"},
      {"\x80\x80", Rs(2)},
      // A start that cannot be completed is one subpart however long it is.
      {"\xE2\x82z", Rs(1) + "z"},
      {"\xF0\x9F\x98", Rs(1)},
      {"\xF0\x9F\x98z\xF0\x9F", Rs(1) + "z" + Rs(1)},
      // Bytes that lead nothing, and second bytes outside the lead's range, go one by one.
      {"\xC0\x80", Rs(2)},
      {"\xE0\x80\x80", Rs(3)},
      {"\xED\xA0\x80", Rs(3)},
      {"\xF4\x90\x80\x80", Rs(4)},
      {"\xF5\xFF", Rs(2)},
      // The example of the Unicode standard (chapter 3, U+FFFD substitution).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + Rs(3) + "b" + Rs(1) + "c" + Rs(2) + "d"},
      {"ok\xFF", "ok" + Rs(1)},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = DecodeLossy(in);
    EXPECT_EQ(got, want) << testing::PrintToString(in);
    EXPECT_TRUE(IsValid(got)) << testing::PrintToString(in);
  }
}

TEST(Utf8Test, IsSpaceFollowsTheWhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\0', U'\x08', U'\x0E', U'\x1F', U'a', U'\u0084', U'\u180E', U'\u200B',
                     U'\u2060', U'\uFEFF', kReplacement}) {
    EXPECT_FALSE(IsSpace(c)) << static_cast<unsigned>(c);
  }
}

TEST(Utf8Test, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n", ""},
      {"ok", "ok"},
      {"ok\n", "ok"},
      {"\r\n ok \r\n", "ok"},
      {"\xC2\xA0ok\xE3\x80\x80", "ok"},  // U+00A0, U+3000
      {"\xE2\x80\xA8ok\xC2\x85", "ok"},  // U+2028, U+0085
      {"o k", "o k"},
      {"\xE2\x80\x8Bok", "\xE2\x80\x8Bok"},  // U+200B is not white space
      {" \x85ok", "\x85ok"},                 // a bare 0x85 byte is not U+0085
      {"ok\xC2 ", "ok\xC2"},
      {" \xE3\x80 ", "\xE3\x80"},  // a cut U+3000 is not white space
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace morvex::utf8
