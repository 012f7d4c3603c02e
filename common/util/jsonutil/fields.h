// Helpers shared by the decoders that fill jsonutil records (fuzzyjson, strictjson): the
// field a key names and the path texts their errors show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::jsonutil {

// How a member's key picks a field: the exact name first, then one ignoring ASCII case;
// or the exact name only.
enum class FieldMatch { kExactThenIgnoringCase, kExact };

// The index of the field named key among names, as match says, or -1.
int FindField(const std::string_view* names, std::size_t count, std::string_view key,
              FieldMatch match = FieldMatch::kExactThenIgnoringCase);

// "path.name" ("name" at the top) and "path[i]".
std::string ChildPath(const std::string& path, std::string_view name);
std::string IndexPath(const std::string& path, std::size_t i);

namespace detail {

template <typename T, typename F, std::size_t... I>
base::Result<void> DecodeMember(const Value& v, T& dest, int index, const std::string& path,
                                F& decode, std::index_sequence<I...>) {
  auto fields = T::JsonFields();
  base::Result<void> result;
  (
      [&] {
        if (static_cast<int>(I) != index) return;
        const auto& field = std::get<I>(fields);
        result = decode(v, dest.*(field.member), ChildPath(path, field.name));
      }(),
      ...);
  return result;
}

}  // namespace detail

// Decodes each member of the object v that names a field of the record dest, in the
// object's order, with decode(value, field, path); the first failure ends the walk. Keys
// pick fields as match says.
template <Record T, typename F>
base::Result<void> DecodeFields(const Value& v, T& dest, const std::string& path, F&& decode,
                                FieldMatch match = FieldMatch::kExactThenIgnoringCase) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(T::JsonFields())>;
  std::string_view names[kCount > 0 ? kCount : 1];
  std::apply(
      [&](const auto&... field) {
        std::size_t i = 0;
        ((names[i++] = field.name), ...);
      },
      T::JsonFields());
  for (const auto& [key, member] : v.members) {
    int index = FindField(names, kCount, key, match);
    if (index < 0) continue;
    auto r =
        detail::DecodeMember(member, dest, index, path, decode, std::make_index_sequence<kCount>());
    if (!r) return r;
  }
  return {};
}

// Decodes the items of the array v into a new list that then replaces dest, each with
// decode(item, element, path); the first failure leaves dest as it was.
template <typename List, typename F>
base::Result<void> DecodeItems(const Value& v, List& dest, const std::string& path, F&& decode) {
  List out;
  out.resize(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    auto r = decode(v.items[i], out[i], IndexPath(path, i));
    if (!r) return r;
  }
  dest = std::move(out);
  return {};
}

}  // namespace morvex::jsonutil
