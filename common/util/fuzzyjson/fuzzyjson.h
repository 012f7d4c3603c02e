// Package fuzzyjson: tolerant JSON decoding for plug-in files, and their indented encoding.
// Decoding fills typed destinations (texts, integers, reals, booleans, optionals, lists,
// string-keyed maps and jsonutil records) with these allowances over standard decoding:
//   - a text accepts a string, a number (its literal text), a boolean ("true"/"false")
//     or null (empty text);
//   - an integer of any width accepts a number, a string holding a number (empty: 0), a
//     boolean (1/0) or null (0); a text with a "." is read as a real and truncated toward
//     zero, an error when outside the field's range;
//   - a real accepts a number, a string holding a number, a boolean (1/0) or null (0);
//   - a record or map given as an array is decoded from {}, the array being skipped.
// Anything else that does not fit is an error. Keys match field names exactly, else
// ignoring ASCII case; unknown keys are skipped; missing ones leave the field unchanged.
// Depends on base and jsonutil only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "common/util/jsonutil/fields.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::fuzzyjson {

using jsonutil::Value;

namespace detail {

base::Error Mismatch(const Value& v, std::string_view type, const std::string& path);
base::Result<void> DecodeText(const Value& v, std::string& out, const std::string& path);
base::Result<int64_t> DecodeSigned(const Value& v, int64_t min, int64_t max,
                                   const std::string& path);
base::Result<uint64_t> DecodeUnsigned(const Value& v, uint64_t max, const std::string& path);
base::Result<double> DecodeReal(const Value& v, const std::string& path);
base::Result<void> DecodeBool(const Value& v, bool& out, const std::string& path);

}  // namespace detail

template <typename T>
base::Result<void> Decode(const Value& v, T& dest, const std::string& path = "");

namespace detail {

template <typename T>
base::Result<void> DecodeRecord(const Value& v, T& dest, const std::string& path) {
  if (v.kind == Value::Kind::kNull || v.kind == Value::Kind::kArray) return {};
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
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n =
        detail::DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), path);
    if (!n) return base::Fail(n.error());
    dest = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto n = detail::DecodeUnsigned(v, std::numeric_limits<T>::max(), path);
    if (!n) return base::Fail(n.error());
    dest = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = detail::DecodeReal(v, path);
    if (!d) return base::Fail(d.error());
    dest = static_cast<T>(*d);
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
    if (v.kind == Value::Kind::kArray) return {};
    if (v.kind != Value::Kind::kObject) return base::Fail(detail::Mismatch(v, "map", path));
    for (const auto& [key, member] : v.members) {
      typename T::mapped_type elem{};
      auto r = Decode(member, elem, jsonutil::ChildPath(path, key));
      if (!r) return r;
      dest[key] = std::move(elem);
    }
    return {};
  } else if constexpr (jsonutil::Record<T>) {
    return detail::DecodeRecord(v, dest, path);
  } else {
    static_assert(sizeof(T) == 0, "fuzzyjson cannot decode into this type");
  }
}

// Decodes JSON bytes into dest with the tolerant rules. A syntax error decodes nothing.
template <typename T>
base::Result<void> Unmarshal(std::string_view data, T& dest) {
  auto v = jsonutil::Parse(data);
  if (!v) return base::Fail(v.error());
  return Decode(*v, dest);
}

// Reads the whole file, then decodes it. The bytes read go to *content when asked for; a
// read error returns that error with no bytes and decodes nothing.
template <typename T>
base::Result<void> UnmarshalFile(const std::string& path, T& dest, std::string* content = nullptr) {
  if (content != nullptr) content->clear();
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  if (content != nullptr) *content = *data;
  return Unmarshal(*data, dest);
}

// Indented JSON: four blanks per level, a blank after each colon, map keys sorted, no HTML
// escaping, ending with a newline.
template <typename T>
base::Result<std::string> Marshal(const T& v) {
  auto text = jsonutil::Write(jsonutil::ToValue(v), 4);
  if (!text) return base::Fail(text.error());
  *text += '\n';
  return text;
}

}  // namespace morvex::fuzzyjson
