// The tolerant JSON reader of reply records: member names match field names exactly, and
// every text, boolean, integer and floating-point target accepts the other scalar kinds by
// fixed rules, wherever it stands (inside lists, maps and nested records too):
//   - a text takes a string, a number's literal as written, "true"/"false", or "" for null;
//   - a boolean takes a boolean, false for null, a string lower-cased ("true"; "false" or
//     ""), or a whole number (not zero is true);
//   - an integer takes a number, a string holding one ("" is 0), 1/0 for a boolean and 0
//     for null; a literal with "." is read as a real, checked against the width's range
//     and cut toward zero;
//   - a floating-point number takes the same kinds as an integer.
// Members the record does not name are skipped; absent ones leave their fields as they
// are. Each error names its decoder and reason, and the first ends the decoding.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "common/util/jsonutil/fields.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::sdk::responses {

namespace reader_detail {

using jsonutil::Value;

// "<decoder>: <reason>", then the field's path when there is one.
base::Error DecodeError(std::string_view decoder, std::string_view reason, const std::string& path);
base::Result<void> DecodeText(const Value& v, std::string& out, const std::string& path);
base::Result<void> DecodeBool(const Value& v, bool& out, const std::string& path);
// width names the target in range errors: "fuzzy decode int32" and so on.
base::Result<int64_t> DecodeSigned(const Value& v, int64_t min, int64_t max, std::string_view width,
                                   const std::string& path);
base::Result<uint64_t> DecodeUnsigned(const Value& v, uint64_t max, std::string_view width,
                                      const std::string& path);
base::Result<double> DecodeFloat(const Value& v, bool single, const std::string& path);

template <typename T>
constexpr std::string_view WidthName() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "fuzzy decode int8" : "fuzzy decode uint8";
    case 2:
      return kSigned ? "fuzzy decode int16" : "fuzzy decode uint16";
    case 4:
      return kSigned ? "fuzzy decode int32" : "fuzzy decode uint32";
    default:
      return kSigned ? "fuzzy decode int64" : "fuzzy decode uint64";
  }
}

}  // namespace reader_detail

template <typename T>
base::Result<void> DecodeJson(const jsonutil::Value& v, T& dest, const std::string& path = "") {
  using jsonutil::Value;
  namespace d = reader_detail;
  if constexpr (std::is_same_v<T, Value>) {
    dest = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return d::DecodeText(v, dest, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return d::DecodeBool(v, dest, path);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = d::DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             d::WidthName<T>(), path);
    if (!n) return base::Fail(n.error());
    dest = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto n = d::DecodeUnsigned(v, std::numeric_limits<T>::max(), d::WidthName<T>(), path);
    if (!n) return base::Fail(n.error());
    dest = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    auto f = d::DecodeFloat(v, std::is_same_v<T, float>, path);
    if (!f) return base::Fail(f.error());
    dest = static_cast<T>(*f);
    return {};
  } else if constexpr (jsonutil::IsOptional<T>::value) {
    if (v.kind == Value::Kind::kNull) {
      dest.reset();
      return {};
    }
    if (!dest) dest.emplace();
    return DecodeJson(v, *dest, path);
  } else if constexpr (jsonutil::IsVector<T>::value) {
    if (v.kind == Value::Kind::kNull) {
      dest.clear();
      return {};
    }
    if (v.kind != Value::Kind::kArray)
      return base::Fail(d::DecodeError("list", "not an array", path));
    return jsonutil::DecodeItems(v, dest, path,
                                 [](const Value& item, auto& elem, const std::string& p) {
                                   return DecodeJson(item, elem, p);
                                 });
  } else if constexpr (jsonutil::IsStringMap<T>::value) {
    if (v.kind == Value::Kind::kNull) {
      dest.clear();
      return {};
    }
    if (v.kind != Value::Kind::kObject)
      return base::Fail(d::DecodeError("map", "not an object", path));
    T out;
    for (const auto& [key, member] : v.members) {
      typename T::mapped_type elem{};
      auto r = DecodeJson(member, elem, jsonutil::ChildPath(path, key));
      if (!r) return r;
      out[key] = std::move(elem);
    }
    dest = std::move(out);
    return {};
  } else if constexpr (jsonutil::Record<T>) {
    if (v.kind == Value::Kind::kNull) return {};
    if (v.kind != Value::Kind::kObject) {
      return base::Fail(d::DecodeError("record", "not an object", path));
    }
    return jsonutil::DecodeFields(
        v, dest, path,
        [](const Value& m, auto& field, const std::string& p) { return DecodeJson(m, field, p); },
        jsonutil::FieldMatch::kExact);
  } else {
    static_assert(sizeof(T) == 0, "the reply reader cannot decode into this type");
  }
}

}  // namespace morvex::sdk::responses
