// Package strictjson: standard JSON decoding into typed destinations (texts, integers,
// reals, booleans, optionals, lists, string-keyed maps and jsonutil records), for replies
// and records that must be exactly right:
//   - a value of the wrong JSON type anywhere (a string where a number is due, a number
//     where a text is due, an object where a list is due, ...) fails the whole decode;
//   - an integer must be written as one (no fraction or exponent) and fit the
//     destination's width; a real must be a finite number the destination can hold;
//   - null leaves a text, number, boolean or record as it is and empties an optional, a
//     list or a map;
//   - keys match field names exactly, else ignoring ASCII case; unknown keys are skipped,
//     missing ones leave the field as it is; of repeated keys the last one wins.
// Unmarshal refuses documents nested deeper than kMaxDepth before building anything.
// fuzzyjson holds the tolerant counterpart. Depends on base and jsonutil only.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "common/util/jsonutil/fields.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::strictjson {

using jsonutil::Value;

// The deepest nesting of arrays and objects Unmarshal accepts.
inline constexpr int kMaxDepth = 200;

// Fails when the JSON text nests arrays and objects deeper than maxDepth (brackets inside
// strings do not count). Looks at nothing else: a syntax error is left to the parser.
base::Result<void> CheckDepth(std::string_view text, int maxDepth = kMaxDepth);

// Parses a JSON text after CheckDepth. The errors never quote the text: what the parser last
// read is left out of a syntax error, so the log lines of a refused reply hold no part of it.
base::Result<Value> Parse(std::string_view text);

namespace detail {

base::Error Mismatch(const Value& v, std::string_view type, const std::string& path);
base::Result<void> DecodeText(const Value& v, std::string& out, const std::string& path);
base::Result<void> DecodeBool(const Value& v, bool& out, const std::string& path);
// Only for a number; null is handled by the caller.
base::Result<int64_t> DecodeSigned(const Value& v, int64_t min, int64_t max,
                                   const std::string& path);
base::Result<uint64_t> DecodeUnsigned(const Value& v, uint64_t max, const std::string& path);
base::Result<double> DecodeReal(const Value& v, double max, const std::string& path);

}  // namespace detail

template <typename T>
base::Result<void> Decode(const Value& v, T& dest, const std::string& path = "");

namespace detail {

template <typename T>
base::Result<void> DecodeRecord(const Value& v, T& dest, const std::string& path) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kObject) return base::Fail(Mismatch(v, "record", path));
  return jsonutil::DecodeFields(
      v, dest, path,
      [](const Value& m, auto& field, const std::string& p) { return Decode(m, field, p); });
}

}  // namespace detail

template <typename T>
base::Result<void> Decode(const Value& v, T& dest, const std::string& path) {
  if constexpr (std::is_same_v<T, Value>) {
    dest = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::DecodeText(v, dest, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::DecodeBool(v, dest, path);
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v.kind == Value::Kind::kNull) return {};
    if constexpr (std::is_floating_point_v<T>) {
      auto d = detail::DecodeReal(v, static_cast<double>(std::numeric_limits<T>::max()), path);
      if (!d) return base::Fail(d.error());
      dest = static_cast<T>(*d);
    } else if constexpr (std::is_signed_v<T>) {
      auto n = detail::DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                    path);
      if (!n) return base::Fail(n.error());
      dest = static_cast<T>(*n);
    } else {
      auto n = detail::DecodeUnsigned(v, std::numeric_limits<T>::max(), path);
      if (!n) return base::Fail(n.error());
      dest = static_cast<T>(*n);
    }
    return {};
  } else if constexpr (jsonutil::IsOptional<T>::value) {
    if (v.kind == Value::Kind::kNull) {
      dest.reset();
      return {};
    }
    if (!dest) dest.emplace();
    return Decode(v, *dest, path);
  } else if constexpr (jsonutil::IsVector<T>::value) {
    if (v.kind == Value::Kind::kNull) {
      dest.clear();
      return {};
    }
    if (v.kind != Value::Kind::kArray) return base::Fail(detail::Mismatch(v, "list", path));
    return jsonutil::DecodeItems(
        v, dest, path,
        [](const Value& item, auto& elem, const std::string& p) { return Decode(item, elem, p); });
  } else if constexpr (jsonutil::IsStringMap<T>::value) {
    if (v.kind == Value::Kind::kNull) {
      dest.clear();
      return {};
    }
    if (v.kind != Value::Kind::kObject) return base::Fail(detail::Mismatch(v, "map", path));
    T out;
    for (const auto& [key, member] : v.members) {
      typename T::mapped_type elem{};
      auto r = Decode(member, elem, jsonutil::ChildPath(path, key));
      if (!r) return r;
      out[key] = std::move(elem);
    }
    dest = std::move(out);
    return {};
  } else if constexpr (jsonutil::Record<T>) {
    return detail::DecodeRecord(v, dest, path);
  } else {
    static_assert(sizeof(T) == 0, "strictjson cannot decode into this type");
  }
}

// Decodes JSON bytes into dest (parsed by Parse above). A document nested too deeply or
// with a syntax error decodes nothing; a type error may leave dest partly filled (callers decode
// into a fresh value and drop it on failure).
template <typename T>
base::Result<void> Unmarshal(std::string_view data, T& dest) {
  auto v = Parse(data);
  if (!v) return base::Fail(v.error());
  return Decode(*v, dest);
}

}  // namespace morvex::strictjson
