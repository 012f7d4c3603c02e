#include "common/flagging/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace morvex::flagging {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional fraction, at least one digit in all, then an optional exponent.
bool IsRealSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

const base::Error& ErrTypeNotMatch() {
  static const base::Error err("type mismatch");
  return err;
}

base::Result<int64_t> ParseInt32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool syntaxOk = !digits.empty();
  for (char c : digits) syntaxOk = syntaxOk && IsDigit(c);
  if (!syntaxOk) return base::Fail(base::Errorf("parse integer \"{}\": invalid syntax", text));
  // Accumulate as a negative number so the 32-bit minimum fits; stop once out of range.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  for (char c : digits) {
    v = v * 10 - (c - '0');
    if (v < kMin) break;
  }
  if (!negative) v = -v;
  if (v < kMin || v > kMax) {
    return base::Fail(base::Errorf("parse integer \"{}\": value out of range", text));
  }
  return v;
}

base::Result<double> ParseReal(std::string_view text) {
  if (!IsRealSyntax(text))
    return base::Fail(base::Errorf("parse real \"{}\": invalid syntax", text));
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) {
    return base::Fail(base::Errorf("parse real \"{}\": invalid syntax", text));
  }
  // Underflow reads as the nearest small value (or zero); only overflow is an error.
  if (errno == ERANGE && std::isinf(v)) {
    return base::Fail(base::Errorf("parse real \"{}\": value out of range", text));
  }
  return v;
}

std::string FormatReal(double v) {
  char buf[64];
  // The shortest round-trip digits, as d.ddde±XX.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // not finite
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp > 5) return sci;

  std::string sign;
  std::string mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  int dp = exp + 1;  // position of the decimal point within digits
  int n = static_cast<int>(digits.size());
  std::string out;
  if (dp <= 0) {
    out = "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (dp >= n) {
    out = digits + std::string(static_cast<size_t>(dp - n), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return sign + out;
}

std::string boolVar::GetString() const { return v_ ? "enabled" : "disabled"; }

base::Result<void> boolVar::ParseAndSet(std::string_view text, bool set) {
  bool v;
  if (text == "enabled") {
    v = true;
  } else if (text == "disabled") {
    v = false;
  } else {
    return base::Fail(ErrTypeNotMatch());
  }
  if (set) v_ = v;
  return {};
}

std::string intVar::GetString() const { return std::to_string(v_); }

base::Result<void> intVar::ParseAndSet(std::string_view text, bool set) {
  auto v = ParseInt32(text);
  if (!v) return base::Fail(v.error());
  if (set) v_ = *v;
  return {};
}

std::string floatVar::GetString() const { return FormatReal(v_); }

base::Result<void> floatVar::ParseAndSet(std::string_view text, bool set) {
  auto v = ParseReal(text);
  if (!v) return base::Fail(v.error());
  if (set) v_ = *v;
  return {};
}

}  // namespace morvex::flagging
