// Package jsonutil: plain JSON without HTML escaping. Holds the JSON value that keeps
// number literals and member order, its parser and writer, and the encoding of typed
// values (texts, numbers, booleans, optionals, lists, maps and records that describe
// their fields). Depends on base only; the JSON library stays inside jsonutil.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace morvex::jsonutil {

// One JSON value. Numbers keep their literal text; objects keep their members in order
// (duplicates included, as read).
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's literal, or a string's content
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
  static Value Number(std::string literal) {
    Value v;
    v.kind = Kind::kNumber;
    v.text = std::move(literal);
    return v;
  }
  static Value String(std::string s) {
    Value v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
  static Value Array() {
    Value v;
    v.kind = Kind::kArray;
    return v;
  }
  static Value Object() {
    Value v;
    v.kind = Kind::kObject;
    return v;
  }
  bool operator==(const Value&) const = default;
};

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(Value::Kind kind);

// The value of the last member named name when value is an object (the member a reader
// that keeps one value per name ends with); nullptr when there is none or value is no
// object.
const Value* FindMember(const Value& value, std::string_view name);

// How deep arrays and objects may nest in a text that is read: copying, writing and
// freeing a value each go one call deeper per level.
inline constexpr std::size_t kMaxDepth = 256;

// Parses one JSON text (surrounding white space allowed, nothing else after it); nesting
// deeper than kMaxDepth is an error.
base::Result<Value> Parse(std::string_view text);

// True when the arrays and objects of a text nest deeper than kMaxDepth, strings skipped.
// For readers that decode with other means: such a text is invalid for them.
bool NestsTooDeeply(std::string_view text);

// The events of a JSON text as it is read, for readers that build no Value. Each returns
// false to stop the reading.
class Events {
 public:
  virtual ~Events() = default;
  // A null, boolean, number (its literal kept as Parse keeps it) or string.
  virtual bool Scalar(Value v) = 0;
  // An object's key; its value follows.
  virtual bool Key(std::string key) = 0;
  // An object or an array begins; Close ends the innermost one.
  virtual bool Open(Value::Kind kind) = 0;
  virtual bool Close() = 0;
};

// Reads one JSON text as Parse does, handing each part to events; nesting deeper than
// kMaxDepth is an error, as is a stop by events ("stopped by the reader").
base::Result<void> ReadEvents(std::string_view text, Events& events);

// Writes a value. indent 0 gives the compact form; otherwise one member or element per
// line, `indent` blanks per level, a blank after each colon. Strings are escaped without
// HTML escaping ("<", ">" and "&" stay as they are); invalid UTF-8 becomes U+FFFD. Fails
// for a number that is not finite.
base::Result<std::string> Write(const Value& value, int indent = 0);

// The written JSON text with "<", ">" and "&" as \u003c, \u003e and \u0026, for readers
// that embed it in HTML. Outside strings JSON holds none of the three.
std::string EscapeHTML(std::string_view json);

// The shortest literal that reads back as the same number: plain notation for magnitudes
// from 1e-6 up to 1e21, exponent notation outside (as in 1e+21 or 1e-7).
std::string FormatReal(double d);
std::string FormatReal(float f);

// --- records ---

// One field of a record: its JSON name, the member, and whether an empty value (false,
// 0, "", no value, an empty list or map) is left out when encoding.
template <typename T, typename M>
struct FieldDesc {
  std::string_view name;
  M T::*member;
  bool omitEmpty = false;
};

template <typename T, typename M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member) {
  return {name, member, false};
}
template <typename T, typename M>
constexpr FieldDesc<T, M> OmitEmpty(std::string_view name, M T::*member) {
  return {name, member, true};
}

// A record describes its fields with a static JsonFields() returning a tuple of Field()s:
//   static auto JsonFields() { return std::make_tuple(jsonutil::Field("name", &Plugin::name)); }
template <typename T>
concept Record = requires {
  T::JsonFields();
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
Value ToValue(const T& v);

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::Number(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>) {
      return Value::Number(FormatReal(v));
    } else {
      return Value::Number(FormatReal(static_cast<double>(v)));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToValue(*v) : Value::Null();
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::Array();
    out.items.reserve(v.size());
    for (const auto& item : v) out.items.push_back(ToValue(item));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    std::vector<const typename T::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Value out = Value::Object();
    for (auto* e : entries) out.members.emplace_back(e->first, ToValue(e->second));
    return out;
  } else if constexpr (Record<T>) {
    Value out = Value::Object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = v.*(field.member);
                if (field.omitEmpty && IsEmptyValue(member)) return;
                out.members.emplace_back(std::string(field.name), ToValue(member));
              }(),
              ...);
        },
        T::JsonFields());
    return out;
  } else {
    static_assert(sizeof(T) == 0, "jsonutil cannot encode this type");
  }
}

// Compact JSON without HTML escaping, ending with a newline.
template <typename T>
base::Result<std::string> Marshal(const T& v) {
  auto text = Write(ToValue(v), 0);
  if (!text) return base::Fail(text.error());
  *text += '\n';
  return text;
}

}  // namespace morvex::jsonutil
