#include "sdk/responses/json_reader.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace morvex::sdk::responses::reader_detail {
namespace {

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

std::optional<double> ParseDouble(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

template <typename N>
std::optional<N> ParseWhole(std::string_view text) {
  N n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

base::Error DecodeError(std::string_view decoder, std::string_view reason,
                        const std::string& path) {
  if (path.empty()) return base::Errorf("{}: {}", decoder, reason);
  return base::Errorf("{}: {}, field \"{}\"", decoder, reason, path);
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
      return base::Fail(DecodeError("fuzzyStringDecoder", "not number or string or bool", path));
  }
}

base::Result<void> DecodeBool(const Value& v, bool& out, const std::string& path) {
  switch (v.kind) {
    case Value::Kind::kBool:
      out = v.boolean;
      return {};
    case Value::Kind::kNull:
      out = false;
      return {};
    case Value::Kind::kString: {
      std::string lower = base::AsciiLower(v.text);
      if (lower == "true") {
        out = true;
      } else if (lower == "false" || lower.empty()) {
        out = false;
      } else {
        return base::Fail(
            DecodeError("fuzzyBoolDecoder", "unsupported bool value: " + lower, path));
      }
      return {};
    }
    case Value::Kind::kNumber: {
      auto n = ParseWhole<int64_t>(v.text);
      if (!n) {
        out = false;
        return base::Fail(
            DecodeError("fuzzyBoolDecoder", "get value from json.number failed", path));
      }
      out = *n != 0;
      return {};
    }
    default:
      return base::Fail(DecodeError("fuzzyBoolDecoder", "not number or string or nil", path));
  }
}

namespace {

// An integer of the range [min, max] (named width in errors) from v's number text.
template <typename N>
base::Result<N> DecodeWhole(const Value& v, N min, N max, std::string_view width,
                            const std::string& path) {
  auto text = NumberText(v);
  if (!text) return base::Fail(DecodeError("fuzzyIntegerDecoder", "not number or string", path));
  if (text->empty()) return N(0);
  auto notANumber = [&] { return DecodeError(width, "not a number: " + std::string(*text), path); };
  if (text->find('.') != std::string_view::npos) {
    auto d = ParseDouble(*text);
    if (!d) return base::Fail(notANumber());
    // max + 1 is a power of two, exact as a double, unlike max itself for 64 bits.
    double limit = static_cast<double>(max / 2 + 1) * 2.0;
    if (!(*d >= static_cast<double>(min) && *d <= static_cast<double>(max) && *d < limit)) {
      return base::Fail(DecodeError(width, "exceed range", path));
    }
    return static_cast<N>(std::trunc(*d));
  }
  if (!AllDigits((*text)[0] == '-' ? text->substr(1) : *text)) return base::Fail(notANumber());
  // Digits that do not fit 64 bits, or a minus sign for an unsigned target, are out of range.
  auto n = ParseWhole<N>(*text);
  if (!n || *n < min || *n > max) return base::Fail(DecodeError(width, "exceed range", path));
  return *n;
}

}  // namespace

base::Result<int64_t> DecodeSigned(const Value& v, int64_t min, int64_t max, std::string_view width,
                                   const std::string& path) {
  return DecodeWhole<int64_t>(v, min, max, width, path);
}

base::Result<uint64_t> DecodeUnsigned(const Value& v, uint64_t max, std::string_view width,
                                      const std::string& path) {
  return DecodeWhole<uint64_t>(v, 0, max, width, path);
}

base::Result<double> DecodeFloat(const Value& v, bool single, const std::string& path) {
  std::string_view decoder = single ? "nullableFuzzyFloat32Decoder" : "nullableFuzzyFloat64Decoder";
  auto text = NumberText(v);
  if (!text) return base::Fail(DecodeError(decoder, "not number or string", path));
  if (text->empty()) return 0.0;
  auto d = ParseDouble(*text);
  if (!d || !std::isfinite(*d)) {
    return base::Fail(DecodeError(decoder, "not a number: " + std::string(*text), path));
  }
  return *d;
}

}  // namespace morvex::sdk::responses::reader_detail
