// Package utf8: checking and decoding UTF-8 text, and trimming Unicode white space.
// Well-formed means the byte sequences of the Unicode standard's table of well-formed UTF-8:
// no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvex::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded character: `rune` and the number of bytes it took.
struct Decoded {
  char32_t rune = 0;
  std::size_t size = 0;
  // True when the bytes were not a well-formed character (`rune` is then U+FFFD and
  // `size` 1); a well-formed U+FFFD in the text takes three bytes.
  bool invalid = false;
};

// Decodes the character starting at s[i] (i < s.size()). A byte that does not start a
// well-formed character decodes alone as U+FFFD, so decoding goes on at the next byte.
Decoded DecodeOne(std::string_view s, std::size_t i = 0);

// Whether all of s is well-formed UTF-8.
bool IsValid(std::string_view s);

// The number of characters in s, each byte that does not start a well-formed character
// counting as one (as DecodeOne steps through it).
std::size_t RuneCount(std::string_view s);

// s with each maximal ill-formed subpart (the longest start of a well-formed character
// that cannot be completed, or else one byte) replaced by U+FFFD. Well-formed text is
// returned unchanged.
std::string DecodeLossy(std::string_view s);

// Whether c has the Unicode White_Space property.
bool IsSpace(char32_t c);

// s without its leading and trailing Unicode white space. Bytes that are not well-formed
// are not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace morvex::utf8
