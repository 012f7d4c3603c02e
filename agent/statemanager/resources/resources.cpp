#include "agent/statemanager/resources/resources.h"

#include <string_view>
#include <type_traits>

#include "common/util/jsonutil/fields.h"

namespace morvex::statemanager::resources {
namespace {

using jsonutil::Value;
using Kind = Value::Kind;

base::Error Mismatch(const Value& v, std::string_view type, const std::string& path) {
  return base::Error("cannot decode " + std::string(jsonutil::KindName(v.kind)) + " into " +
                     std::string(type) + " field " + path);
}

// Decodes v into dest as a standard decoder does, except that a value of the wrong JSON type
// leaves its destination as it is and the decoding goes on: the first mismatch is kept in
// first. Null leaves every destination as it is.
template <typename T>
void DecodeLeniently(const Value& v, T& dest, const std::string& path,
                     std::optional<base::Error>& first) {
  auto mismatch = [&](std::string_view type) {
    if (!first) first = Mismatch(v, type, path);
  };
  if (v.kind == Kind::kNull) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Kind::kString) return mismatch("text");
    dest = v.text;
  } else if constexpr (jsonutil::IsStringMap<T>::value) {
    if (v.kind != Kind::kObject) return mismatch("map");
    for (const auto& [key, member] : v.members) {
      typename T::mapped_type elem{};
      DecodeLeniently(member, elem, jsonutil::ChildPath(path, key), first);
      dest[key] = std::move(elem);
    }
  } else if constexpr (jsonutil::Record<T>) {
    if (v.kind != Kind::kObject) return mismatch("record");
    (void)jsonutil::DecodeFields(
        v, dest, path,
        [&](const Value& m, auto& field, const std::string& p) -> base::Result<void> {
          DecodeLeniently(m, field, p, first);
          return {};
        });
  } else {
    static_assert(sizeof(T) == 0, "no lenient decoding for this type");
  }
}

template <typename T>
base::Result<void> LoadInto(const Properties& properties, T& dest) {
  Value object = Value::Object();
  for (const auto& [key, value] : properties) object.members.emplace_back(key, value);
  std::optional<base::Error> first;
  DecodeLeniently(object, dest, "", first);
  if (first) return base::Fail(*first);
  return {};
}

Outcome RunInventory(const inventory::Policy& policy) {
  inventory::RunOutcome run = inventory::RunGatherers(policy);
  if (run.err) return {std::string(kFailed), "", run.err};
  return {std::string(kCompliant), "", std::nullopt};
}

}  // namespace

Outcome FileState::Apply() { return {std::string(kCompliant), "", std::nullopt}; }
Outcome FileState::Monitor() { return {std::string(kCompliant), "", std::nullopt}; }
base::Result<void> FileState::Load(const Properties& properties) {
  return LoadInto(properties, *this);
}
std::string FileState::String() const {
  std::string out = "&{";
  std::apply(
      [&](const auto&... field) {
        bool firstField = true;
        ((out += (firstField ? "" : " "), out += this->*(field.member), firstField = false), ...);
      },
      JsonFields());
  return out + "}";
}

Outcome InventoryState::Apply() { return RunInventory(InventoryPolicy); }
Outcome InventoryState::Monitor() { return RunInventory(InventoryPolicy); }
base::Result<void> InventoryState::Load(const Properties& properties) {
  return LoadInto(properties, *this);
}
std::string InventoryState::String() const {
  std::string out = "&{map[";
  bool firstEntry = true;
  for (const auto& [name, config] : InventoryPolicy) {
    if (!firstEntry) out += ' ';
    firstEntry = false;
    out += name + ":{" + config.Collection + " " + config.Filters + " " + config.Location + "}";
  }
  return out + "]}";
}

}  // namespace morvex::statemanager::resources
