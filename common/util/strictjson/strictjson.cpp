#include "common/util/strictjson/strictjson.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morvex::strictjson {

base::Result<void> CheckDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return base::Fail(base::Errorf("JSON nested deeper than {} levels", maxDepth));
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

base::Result<Value> Parse(std::string_view text) {
  if (auto depth = CheckDepth(text); !depth) return base::Fail(depth.error());
  auto v = jsonutil::Parse(text);
  if (!v) {
    const std::string& message = v.error().Message();
    std::size_t quoted = message.find("; last read:");
    if (quoted == std::string::npos) return v;
    return base::Fail(base::Error(message.substr(0, quoted)));
  }
  return v;
}

namespace detail {
namespace {

std::string Where(const std::string& path) {
  return path.empty() ? std::string(" value") : " field \"" + path + "\"";
}

base::Error OutOfRange(const Value& v, std::string_view type, const std::string& path) {
  return base::Errorf("number {} out of range for {}{}", v.text, type, Where(path));
}

bool IsIntegerLiteral(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

base::Error Mismatch(const Value& v, std::string_view type, const std::string& path) {
  if (v.kind == Value::Kind::kNumber) {
    return base::Errorf("cannot decode number {} into {}{}", v.text, type, Where(path));
  }
  return base::Errorf("cannot decode {} into {}{}", jsonutil::KindName(v.kind), type, Where(path));
}

base::Result<void> DecodeText(const Value& v, std::string& out, const std::string& path) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kString) return base::Fail(Mismatch(v, "text", path));
  out = v.text;
  return {};
}

base::Result<void> DecodeBool(const Value& v, bool& out, const std::string& path) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kBool) return base::Fail(Mismatch(v, "boolean", path));
  out = v.boolean;
  return {};
}

base::Result<int64_t> DecodeSigned(const Value& v, int64_t min, int64_t max,
                                   const std::string& path) {
  if (v.kind != Value::Kind::kNumber || !IsIntegerLiteral(v.text)) {
    return base::Fail(Mismatch(v, "integer", path));
  }
  int64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto [stop, ec] = std::from_chars(v.text.data(), end, n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (n < min || n > max))) {
    return base::Fail(OutOfRange(v, "integer", path));
  }
  if (ec != std::errc() || stop != end) return base::Fail(Mismatch(v, "integer", path));
  return n;
}

base::Result<uint64_t> DecodeUnsigned(const Value& v, uint64_t max, const std::string& path) {
  if (v.kind != Value::Kind::kNumber || !IsIntegerLiteral(v.text)) {
    return base::Fail(Mismatch(v, "unsigned integer", path));
  }
  if (!v.text.empty() && v.text[0] == '-') {
    return base::Fail(OutOfRange(v, "unsigned integer", path));
  }
  uint64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto [stop, ec] = std::from_chars(v.text.data(), end, n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > max)) {
    return base::Fail(OutOfRange(v, "unsigned integer", path));
  }
  if (ec != std::errc() || stop != end) return base::Fail(Mismatch(v, "unsigned integer", path));
  return n;
}

base::Result<double> DecodeReal(const Value& v, double max, const std::string& path) {
  if (v.kind != Value::Kind::kNumber) return base::Fail(Mismatch(v, "real", path));
  double d = 0;
  const char* end = v.text.data() + v.text.size();
  auto [stop, ec] = std::from_chars(v.text.data(), end, d);
  if (ec == std::errc::result_out_of_range && stop == end) {
    // Too small to tell from zero reads as zero; too large is out of range.
    d = std::strtod(v.text.c_str(), nullptr);
    if (std::fabs(d) < 1) return 0.0;
  }
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::fabs(d) > max)) {
    return base::Fail(OutOfRange(v, "real", path));
  }
  if (ec != std::errc() || stop != end || !std::isfinite(d)) {
    return base::Fail(Mismatch(v, "real", path));
  }
  return d;
}

}  // namespace detail
}  // namespace morvex::strictjson
