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
//     missing ones leave the field as it is; of repeated keys the last one wins;
//   - an escaped surrogate that is not half of a pair reads as U+FFFD.
// Unmarshal refuses documents nested deeper than kMaxDepth before building anything;
// UnmarshalStream decodes the same way without building the document's values.
// fuzzyjson holds the tolerant counterpart. Depends on base and jsonutil only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

// The bounds of UnmarshalStream.
struct StreamLimits {
  // The most items of one list or members of one map.
  std::size_t maxItems = std::numeric_limits<std::size_t>::max();
  // The most items and members of all lists and maps together.
  std::size_t maxTotalItems = std::numeric_limits<std::size_t>::max();
};

namespace detail {

struct StreamBudget {
  StreamLimits limits;
  std::size_t total = 0;
  // Counts one more item of the container at path that holds `held` already.
  base::Result<void> Take(std::size_t held, const std::string& path);
};

// The destination of one value while the text streams in. The driver calls Scalar for a
// null, boolean, number or string, or Open, then Member or Item for each member or item
// (nullptr: the value is skipped), then Close; Scalar and Close end the destination.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> Scalar(const Value& v) = 0;
  virtual base::Result<void> Open(Value::Kind kind) = 0;
  virtual base::Result<std::unique_ptr<Sink>> Member(std::string_view key) = 0;
  virtual base::Result<std::unique_ptr<Sink>> Item() = 0;
  virtual base::Result<void> Close() { return {}; }
};

// Parses text (after CheckDepth and the surrogate repair) and feeds root.
base::Result<void> Stream(std::string_view text, Sink& root);

// The failure of a container opened where a T is due.
template <typename T>
base::Result<void> WrongKind(Value::Kind kind, const std::string& path) {
  Value v;
  v.kind = kind;
  T scratch{};
  if (auto r = Decode(v, scratch, path); !r) return r;
  return base::Fail(Mismatch(v, "value", path));
}

template <typename T>
std::unique_ptr<Sink> MakeSink(T& dest, std::string path, StreamBudget& budget);

template <typename T>
class TypedSink final : public Sink {
 public:
  TypedSink(T& dest, std::string path, StreamBudget& budget)
      : dest_(dest), path_(std::move(path)), budget_(budget) {}

  base::Result<void> Scalar(const Value& v) override {
    if constexpr (IsOptional()) {
      if (v.kind == Value::Kind::kNull) {
        dest_.reset();
        return {};
      }
      if (!dest_) dest_.emplace();
      inner_ = MakeSink(*dest_, path_, budget_);
      return inner_->Scalar(v);
    } else {
      return Decode(v, dest_, path_);
    }
  }

  base::Result<void> Open(Value::Kind kind) override {
    if constexpr (std::is_same_v<T, Value>) {
      dest_ = Value();
      dest_.kind = kind;
      return {};
    } else if constexpr (IsOptional()) {
      if (!dest_) dest_.emplace();
      inner_ = MakeSink(*dest_, path_, budget_);
      return inner_->Open(kind);
    } else if constexpr (jsonutil::IsVector<T>::value) {
      if (kind != Value::Kind::kArray) return WrongKind<T>(kind, path_);
      return {};
    } else if constexpr (jsonutil::IsStringMap<T>::value || jsonutil::Record<T>) {
      if (kind != Value::Kind::kObject) return WrongKind<T>(kind, path_);
      return {};
    } else {
      return WrongKind<T>(kind, path_);
    }
  }

  base::Result<std::unique_ptr<Sink>> Member(std::string_view key) override {
    if constexpr (std::is_same_v<T, Value>) {
      dest_.members.emplace_back(std::string(key), Value());
      return MakeSink(dest_.members.back().second, jsonutil::ChildPath(path_, key), budget_);
    } else if constexpr (IsOptional()) {
      return inner_->Member(key);
    } else if constexpr (jsonutil::IsStringMap<T>::value) {
      if (auto taken = budget_.Take(map_.size(), path_); !taken) return base::Fail(taken.error());
      return std::unique_ptr<Sink>(
          new MapMember(map_, std::string(key), jsonutil::ChildPath(path_, key), budget_));
    } else if constexpr (jsonutil::Record<T>) {
      return RecordMember(key, std::make_index_sequence<FieldCount()>());
    } else {
      return std::unique_ptr<Sink>();
    }
  }

  base::Result<std::unique_ptr<Sink>> Item() override {
    if constexpr (std::is_same_v<T, Value>) {
      dest_.items.emplace_back();
      return MakeSink(dest_.items.back(), jsonutil::IndexPath(path_, dest_.items.size() - 1),
                      budget_);
    } else if constexpr (IsOptional()) {
      return inner_->Item();
    } else if constexpr (jsonutil::IsVector<T>::value) {
      if (auto taken = budget_.Take(list_.size(), path_); !taken) return base::Fail(taken.error());
      list_.emplace_back();
      return MakeSink(list_.back(), jsonutil::IndexPath(path_, list_.size() - 1), budget_);
    } else {
      return std::unique_ptr<Sink>();
    }
  }

  base::Result<void> Close() override {
    if constexpr (IsOptional()) {
      return inner_->Close();
    } else if constexpr (jsonutil::IsVector<T>::value) {
      dest_ = std::move(list_);
    } else if constexpr (jsonutil::IsStringMap<T>::value) {
      dest_ = std::move(map_);
    }
    return {};
  }

 private:
  static constexpr bool IsOptional() { return jsonutil::IsOptional<T>::value; }
  static constexpr std::size_t FieldCount() {
    if constexpr (jsonutil::Record<T>) {
      return std::tuple_size_v<decltype(T::JsonFields())>;
    } else {
      return 0;
    }
  }

  // A map's member: decoded on its own, then put under its key (the last of a repeated key
  // wins).
  class MapMember final : public Sink {
   public:
    using Elem = typename std::conditional_t<jsonutil::IsStringMap<T>::value, T,
                                             std::map<std::string, int>>::mapped_type;
    MapMember(T& map, std::string key, std::string path, StreamBudget& budget)
        : map_(map), key_(std::move(key)), inner_(MakeSink(elem_, std::move(path), budget)) {}
    base::Result<void> Scalar(const Value& v) override {
      auto r = inner_->Scalar(v);
      if (r) map_[key_] = std::move(elem_);
      return r;
    }
    base::Result<void> Open(Value::Kind kind) override { return inner_->Open(kind); }
    base::Result<std::unique_ptr<Sink>> Member(std::string_view key) override {
      return inner_->Member(key);
    }
    base::Result<std::unique_ptr<Sink>> Item() override { return inner_->Item(); }
    base::Result<void> Close() override {
      auto r = inner_->Close();
      if (r) map_[key_] = std::move(elem_);
      return r;
    }

   private:
    T& map_;
    std::string key_;
    Elem elem_{};
    std::unique_ptr<Sink> inner_;
  };

  template <std::size_t... I>
  base::Result<std::unique_ptr<Sink>> RecordMember(std::string_view key,
                                                   std::index_sequence<I...>) {
    if constexpr (jsonutil::Record<T>) {
      auto fields = T::JsonFields();
      constexpr std::size_t kCount = sizeof...(I);
      std::string_view names[kCount > 0 ? kCount : 1];
      ((names[I] = std::get<I>(fields).name), ...);
      int index = jsonutil::FindField(names, kCount, key);
      std::unique_ptr<Sink> sink;
      (
          [&] {
            if (static_cast<int>(I) != index) return;
            const auto& field = std::get<I>(fields);
            sink = MakeSink(dest_.*(field.member), jsonutil::ChildPath(path_, field.name), budget_);
          }(),
          ...);
      return sink;
    } else {
      return std::unique_ptr<Sink>();
    }
  }

  struct Empty {};
  using List = std::conditional_t<jsonutil::IsVector<T>::value, T, std::vector<Empty>>;
  using Map = std::conditional_t<jsonutil::IsStringMap<T>::value, T, Empty>;

  T& dest_;
  std::string path_;
  StreamBudget& budget_;
  std::unique_ptr<Sink> inner_;  // an optional's value
  List list_;                    // a list's items until it closes
  Map map_;                      // a map's members until it closes
};

template <typename T>
std::unique_ptr<Sink> MakeSink(T& dest, std::string path, StreamBudget& budget) {
  return std::make_unique<TypedSink<T>>(dest, std::move(path), budget);
}

}  // namespace detail

// Decodes like Unmarshal, without building the document's values first: each value goes
// straight into its destination and the values of unknown keys are skipped, so memory holds
// little more than what dest keeps. A list or map beyond the limits fails the decode. Any
// failure, a syntax error included, may leave dest partly filled.
template <typename T>
base::Result<void> UnmarshalStream(std::string_view data, T& dest, StreamLimits limits = {}) {
  detail::StreamBudget budget{limits};
  detail::TypedSink<T> root(dest, "", budget);
  return detail::Stream(data, root);
}

}  // namespace morvex::strictjson
