#include "common/util/fuzzyjson/fuzzyjson.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/fd.h"

namespace morvex::fuzzyjson::detail {
namespace {

std::string Where(const std::string& path) {
  return path.empty() ? std::string() : " field \"" + path + "\"";
}

// The text a number is read from: a number's literal, a string's content, "1"/"0" for a
// boolean, "0" for null; nothing for arrays and objects.
std::optional<std::string_view> NumberText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      return std::string_view(v.text);
    case Value::Kind::kBool:
      return v.boolean ? "1" : "0";
    case Value::Kind::kNull:
      return "0";
    default:
      return std::nullopt;
  }
}

base::Result<double> ParseReal(std::string_view text, const std::string& path) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
    return base::Fail(base::Errorf("cannot parse \"{}\" as a number for{}", text,
                                   path.empty() ? std::string(" value") : Where(path)));
  }
  return d;
}

base::Error IntegerSyntax(std::string_view text, const std::string& path) {
  return base::Errorf("cannot parse \"{}\" as an integer for{}", text,
                      path.empty() ? std::string(" value") : Where(path));
}

base::Error OutOfRange(std::string_view text, const std::string& path) {
  return base::Errorf("value {} out of range for{}", text,
                      path.empty() ? std::string(" value") : Where(path));
}

// A real truncated toward zero, checked against [min, max].
template <typename N>
base::Result<N> Truncate(std::string_view text, double lo, double hiExclusive,
                         const std::string& path) {
  auto d = ParseReal(text, path);
  if (!d) return base::Fail(d.error());
  double t = std::trunc(*d);
  if (t < lo || t >= hiExclusive) return base::Fail(OutOfRange(text, path));
  return static_cast<N>(t);
}

}  // namespace

base::Error Mismatch(const Value& v, std::string_view type, const std::string& path) {
  return base::Errorf("cannot decode {} into {}{}", jsonutil::KindName(v.kind), type,
                      path.empty() ? std::string() : Where(path));
}

base::Result<void> DecodeText(const Value& v, std::string& out, const std::string& path) {
  switch (v.kind) {
    case Value::Kind::kString:
    case Value::Kind::kNumber:
      out = v.text;
      return {};
    case Value::Kind::kBool:
      out = v.boolean ? "true" : "false";
      return {};
    case Value::Kind::kNull:
      out.clear();
      return {};
    default:
      return base::Fail(Mismatch(v, "text", path));
  }
}

base::Result<int64_t> DecodeSigned(const Value& v, int64_t min, int64_t max,
                                   const std::string& path) {
  auto text = NumberText(v);
  if (!text) return base::Fail(Mismatch(v, "integer", path));
  if (text->empty()) return 0;
  if (text->find('.') != std::string_view::npos) {
    return Truncate<int64_t>(*text, static_cast<double>(min), static_cast<double>(max) + 1.0, path);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec == std::errc::result_out_of_range) return base::Fail(OutOfRange(*text, path));
  if (ec != std::errc() || end != text->data() + text->size()) {
    return base::Fail(IntegerSyntax(*text, path));
  }
  if (n < min || n > max) return base::Fail(OutOfRange(*text, path));
  return n;
}

base::Result<uint64_t> DecodeUnsigned(const Value& v, uint64_t max, const std::string& path) {
  auto text = NumberText(v);
  if (!text) return base::Fail(Mismatch(v, "integer", path));
  if (text->empty()) return 0;
  if (text->find('.') != std::string_view::npos) {
    return Truncate<uint64_t>(*text, 0.0, static_cast<double>(max) + 1.0, path);
  }
  if ((*text)[0] == '-') {
    bool digits =
        text->size() > 1 && text->find_first_not_of("0123456789", 1) == std::string_view::npos;
    return base::Fail(digits ? OutOfRange(*text, path) : IntegerSyntax(*text, path));
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec == std::errc::result_out_of_range) return base::Fail(OutOfRange(*text, path));
  if (ec != std::errc() || end != text->data() + text->size()) {
    return base::Fail(IntegerSyntax(*text, path));
  }
  if (n > max) return base::Fail(OutOfRange(*text, path));
  return n;
}

base::Result<double> DecodeReal(const Value& v, const std::string& path) {
  auto text = NumberText(v);
  if (!text) return base::Fail(Mismatch(v, "real", path));
  return ParseReal(*text, path);
}

base::Result<void> DecodeBool(const Value& v, bool& out, const std::string& path) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kBool) return base::Fail(Mismatch(v, "boolean", path));
  out = v.boolean;
  return {};
}

}  // namespace morvex::fuzzyjson::detail
