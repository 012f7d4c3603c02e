// The declared parameters of a request record and their flattening into the request's
// maps. A record lists its parameters in a static ParamFields() of Param()s (identifier,
// wire name, position, rule), in declaration order:
//   struct GetParameterRequest : DeclaredRequest<GetParameterRequest> {
//     std::string Name;
//     Integer ParameterVersion;
//     static auto ParamFields() {
//       return std::make_tuple(Param("Name", &GetParameterRequest::Name, kQuery),
//                              Param("ParameterVersion", &GetParameterRequest::ParameterVersion,
//                                    kQuery));
//     }
//   };
// Nested records (list elements, "Struct" and "Map" values) list their fields the same way
// and take the position of the field that holds them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"
#include "sdk/requests/requests.h"

namespace morvex::sdk::requests {

template <typename T, typename M>
struct ParamDesc {
  // The field's own identifier: a "Struct" rule names the inner fields by it.
  std::string_view id;
  // The parameter name on the wire; a field without one takes no part.
  std::string_view name;
  // Query, Body, Path or Header; read on the request record's own fields only.
  std::string_view position;
  // "", Repeated, Struct, Map or Json; any other word adds nothing.
  std::string_view type;
  M T::*member;
};

template <typename T, typename M>
constexpr ParamDesc<T, M> Param(std::string_view name, M T::*member, std::string_view position = {},
                                std::string_view type = {}) {
  return {name, name, position, type, member};
}

// A field whose identifier differs from its wire name.
template <typename T, typename M>
constexpr ParamDesc<T, M> NamedParam(std::string_view id, std::string_view name, M T::*member,
                                     std::string_view position = {}, std::string_view type = {}) {
  return {id, name, position, type, member};
}

template <typename T>
concept ParamRecord = requires {
  T::ParamFields();
};

namespace params_detail {

using jsonutil::IsOptional;
using jsonutil::IsVector;
template <typename T>
using IsMap = jsonutil::IsStringMap<T>;

template <typename T>
constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, Integer> || std::is_same_v<T, Boolean>;

template <typename T>
const std::string& TextOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    return v.Text();
  }
}

// A list or a map, directly or optionally.
template <typename T>
struct IsListField : IsVector<T> {};
template <typename T>
struct IsListField<std::optional<T>> : IsVector<T> {};
template <typename T>
struct IsMapField : IsMap<T> {};
template <typename T>
struct IsMapField<std::optional<T>> : IsMap<T> {};

// Whether jsonutil encodes T.
template <typename T>
struct IsJsonable : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                                       std::is_same_v<T, jsonutil::Value> || jsonutil::Record<T>> {
};
template <typename T>
struct IsJsonable<std::optional<T>> : IsJsonable<T> {};
template <typename T, typename A>
struct IsJsonable<std::vector<T, A>> : IsJsonable<T> {};
template <typename V, typename C, typename A>
struct IsJsonable<std::map<std::string, V, C, A>> : IsJsonable<V> {};

// A list, directly or optionally: the list, or nullptr when absent.
template <typename T>
auto ListOf(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? &*v : nullptr;
  } else {
    return &v;
  }
}

// Adds a pair at position (nothing for an empty value).
base::Result<void> AddParam(VyqRequest& request, std::string_view position, std::string key,
                            std::string value);
// The compact JSON of v with "<", ">" and "&" escaped.
base::Result<std::string> JsonText(const jsonutil::Value& v);
// A declared rule that does not fit its field's kind.
base::Error Misdeclared(std::string_view name, std::string_view type);
// A dynamic map value: a text, a list of texts, or a whole number.
base::Result<void> AddDynamic(VyqRequest& request, std::string_view position,
                              const std::string& key, const jsonutil::Value& v);

template <typename R>
base::Result<void> Flatten(const R& record, VyqRequest& request, std::string_view position,
                           const std::string& prefix);

// A list's elements under key.1, key.2, ...: texts as they are, records flattened below.
template <typename L>
base::Result<void> AddList(const L& list, VyqRequest& request, std::string_view position,
                           const std::string& key) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string itemKey = key + "." + std::to_string(i + 1);
    using E = typename L::value_type;
    base::Result<void> r;
    if constexpr (kIsText<E>) {
      r = AddParam(request, position, itemKey, TextOf(list[i]));
    } else if constexpr (ParamRecord<E>) {
      r = Flatten(list[i], request, position, itemKey + ".");
    } else {
      static_assert(sizeof(E) == 0, "a parameter list holds texts or records");
    }
    if (!r) return r;
  }
  return {};
}

// One field of a "Struct" record under key.
template <typename M>
base::Result<void> AddStructMember(const M& v, VyqRequest& request, std::string_view position,
                                   const std::string& key) {
  if constexpr (kIsText<M>) {
    return AddParam(request, position, key, TextOf(v));
  } else if constexpr (IsListField<M>::value) {
    auto list = ListOf(v);
    if (list == nullptr) return {};
    return AddList(*list, request, position, key);
  } else if constexpr (ParamRecord<M>) {
    return Flatten(v, request, position, key + ".");
  } else {
    static_assert(sizeof(M) == 0, "a Struct record holds texts, lists and records");
  }
}

// One value of a "Map" under key.
template <typename V>
base::Result<void> AddMapValue(const V& v, VyqRequest& request, std::string_view position,
                               const std::string& key) {
  if constexpr (IsOptional<V>::value) {
    if (!v) return {};
    return AddMapValue(*v, request, position, key);
  } else if constexpr (std::is_same_v<V, jsonutil::Value>) {
    return AddDynamic(request, position, key, v);
  } else if constexpr (kIsText<V>) {
    return AddParam(request, position, key, TextOf(v));
  } else if constexpr (IsVector<V>::value) {
    if constexpr (kIsText<typename V::value_type>) return AddList(v, request, position, key);
    return {};
  } else if constexpr (ParamRecord<V>) {
    return Flatten(v, request, position, key + ".");
  } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    return AddParam(request, position, key, std::to_string(v));
  } else {
    return {};  // other values add nothing
  }
}

template <typename M>
base::Result<void> FlattenField(const M& v, std::string_view name, std::string_view type,
                                VyqRequest& request, std::string_view position,
                                const std::string& prefix) {
  std::string key = prefix + std::string(name);
  if (type.empty()) {
    if constexpr (kIsText<M>) {
      return AddParam(request, position, key, TextOf(v));
    } else if constexpr (IsMapField<M>::value && IsJsonable<M>::value) {
      auto text = JsonText(jsonutil::ToValue(v));
      if (!text) return base::Fail(text.error());
      if (*text == "null") return {};
      return AddParam(request, position, key, *text);
    } else {
      return base::Fail(Misdeclared(name, type));
    }
  } else if (type == kRepeated) {
    if constexpr (IsListField<M>::value) {
      auto list = ListOf(v);
      if (list == nullptr) return {};
      return AddList(*list, request, position, key);
    } else {
      return base::Fail(Misdeclared(name, type));
    }
  } else if (type == kStruct) {
    if constexpr (ParamRecord<M>) {
      base::Result<void> result;
      std::apply(
          [&](const auto&... field) {
            (
                [&] {
                  if (!result) return;
                  result = AddStructMember(v.*(field.member), request, position,
                                           key + "." + std::string(field.id));
                }(),
                ...);
          },
          M::ParamFields());
      return result;
    } else {
      return base::Fail(Misdeclared(name, type));
    }
  } else if (type == kMap) {
    if constexpr (IsMapField<M>::value) {
      if constexpr (IsOptional<M>::value) {
        if (!v) return {};
        return FlattenField(*v, name, type, request, position, prefix);
      } else {
        for (const auto& [k, value] : v) {
          auto r = AddMapValue(value, request, position,
                               key + ".#" + std::to_string(k.size()) + "#" + k);
          if (!r) return r;
        }
        return {};
      }
    } else {
      return base::Fail(Misdeclared(name, type));
    }
  } else if (type == kJson) {
    if constexpr (IsJsonable<M>::value || kIsText<M>) {
      jsonutil::Value value;
      if constexpr (kIsText<M>) {
        value = jsonutil::Value::String(TextOf(v));
      } else {
        value = jsonutil::ToValue(v);
      }
      auto text = JsonText(value);
      if (!text) return base::Fail(text.error());
      return AddParam(request, position, key, *text);
    } else {
      return base::Fail(Misdeclared(name, type));
    }
  }
  return {};  // any other rule adds nothing
}

template <typename R>
base::Result<void> Flatten(const R& record, VyqRequest& request, std::string_view position,
                           const std::string& prefix) {
  base::Result<void> result;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!result || field.name.empty()) return;
              std::string_view at = position.empty() ? field.position : position;
              result =
                  FlattenField(record.*(field.member), field.name, field.type, request, at, prefix);
            }(),
            ...);
      },
      R::ParamFields());
  return result;
}

}  // namespace params_detail

// Flattens the declared fields of request (a request record that is also its VyqRequest)
// into its maps, in declaration order; the first error ends it, pairs added before it stay.
template <ParamRecord R>
base::Result<void> InitParams(R& request) {
  return params_detail::Flatten(request, static_cast<VyqRequest&>(request), {}, "");
}

// The base of a request record with declared parameters, of the given style.
template <typename Derived, typename Style = RpcRequest>
class DeclaredRequest : public Style {
 public:
  base::Result<void> InitParams() override {
    return requests::InitParams(static_cast<Derived&>(*this));
  }
};

}  // namespace morvex::sdk::requests
