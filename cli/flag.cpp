#include "cli/flag.h"

#include <fmt/format.h>

#include <charconv>

#include "base/wraptask.h"
#include "cli/suggest.h"

namespace morvex::cli {

base::Result<void> Field::Check() const {
  if (Required && !assigned_) {
    if (Key.empty()) return base::Fail(base::Error("value required"));
    return base::Fail(base::Errorf("{}= required", Key));
  }
  if (!Repeatable && values_.size() >= 2) {
    if (Key.empty()) return base::Fail(base::Error("value duplicated"));
    return base::Fail(base::Errorf("{}= duplicated", Key));
  }
  return {};
}

std::pair<std::string, bool> Flag::GetValue() const {
  if (assigned_) return {value_, true};
  if (Required) return {DefaultValue, false};
  return {"", false};
}

std::string Flag::GetStringOrDefault(std::string def) const { return assigned_ ? value_ : def; }

int64_t Flag::GetIntegerOrDefault(int64_t def) const {
  if (!assigned_) return def;
  std::string_view text = value_;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return def;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return def;
  return n;
}

std::vector<std::string> Flag::GetFormations() const {
  std::vector<std::string> out;
  if (!Name.empty()) out.push_back("--" + Name);
  for (const auto& alias : Aliases) out.push_back("--" + alias);
  if (Shorthand != 0) out.push_back("-" + EncodeCodePoint(Shorthand));
  return out;
}

std::pair<std::string, bool> Flag::GetFieldValue(std::string_view key) const {
  for (const auto& field : Fields) {
    if (field.Key != key) continue;
    if (field.assigned_) return {field.value_, true};
    return {field.DefaultValue, false};
  }
  return {"", false};
}

std::vector<std::string> Flag::GetFieldValues(std::string_view key) const {
  for (const auto& field : Fields) {
    if (field.Key == key) return field.values_;
  }
  return {};
}

bool Flag::NeedsValue() const {
  switch (AssignedMode) {
    case AssignedSwitch:
      return false;
    case AssignedOptional:
    case AssignedSingle:
      return value_.empty();
    case AssignedRepeatable:
      return true;
  }
  base::Panic(fmt::format("unexpected Flag.AssignedMode {}", static_cast<int>(AssignedMode)));
}

base::Result<void> Flag::Assign(std::string value) {
  if (AssignedMode == AssignedSwitch) {
    return base::Fail(base::Errorf("flag --{} can't be assiged", Name));
  }
  assigned_ = true;
  value_ = value;
  if (AssignedMode != AssignedRepeatable) return {};
  values_.push_back(value);
  if (Fields.empty()) return {};

  std::string key;
  std::string part = value;
  bool keyed = false;
  if (size_t eq = value.find('='); eq != std::string::npos) {
    key = value.substr(0, eq);
    part = value.substr(eq + 1);
    keyed = true;
  }
  for (auto& field : Fields) {
    if (field.Key != key) continue;
    field.assigned_ = true;
    field.value_ = part;
    field.values_.push_back(part);
    return {};
  }
  if (keyed) return base::Fail(base::Errorf("--{} can't assign with {}=", Name, key));
  return base::Fail(base::Errorf("--{} can't assign with value", Name));
}

std::string EncodeCodePoint(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

void FlagSet::Add(std::shared_ptr<Flag> flag) {
  if (!flag->Fields.empty() && flag->AssignedMode != AssignedRepeatable) {
    base::Panic(fmt::format("flag {} with fields must use AssignedRepeatable", flag->Name));
  }
  for (const auto& formation : flag->GetFormations()) {
    if (!index_.emplace(formation, flag).second) {
      base::Panic(fmt::format("flag duplicated {}", formation));
    }
  }
  flags_.push_back(std::move(flag));
}

std::shared_ptr<Flag> FlagSet::Add(Flag flag) {
  auto shared = std::make_shared<Flag>(std::move(flag));
  Add(shared);
  return shared;
}

base::Result<std::shared_ptr<Flag>> FlagSet::AddByName(const std::string& name) {
  if (index_.contains("--" + name)) return base::Fail(base::Errorf("flag duplicated --{}", name));
  auto flag = std::make_shared<Flag>();
  flag->Name = name;
  Add(flag);
  return flag;
}

void FlagSet::Merge(const std::shared_ptr<Flag>& flag) {
  for (const auto& existing : flags_) {
    if (existing == flag) return;
  }
  for (const auto& formation : flag->GetFormations()) index_[formation] = flag;
  flags_.push_back(flag);
}

Flag* FlagSet::Lookup(const std::string& formation) const {
  auto it = index_.find(formation);
  if (it == index_.end()) return nullptr;
  it->second->formation_ = formation;
  return it->second.get();
}

Flag* FlagSet::Get(std::string_view name) const { return Lookup("--" + std::string(name)); }

Flag* FlagSet::GetByShorthand(char32_t c) const { return Lookup("-" + EncodeCodePoint(c)); }

std::pair<std::string, bool> FlagSet::GetValue(std::string_view name) const {
  if (Flag* flag = Get(name)) return flag->GetValue();
  return {"", false};
}

std::vector<std::string> FlagSet::GetSuggestions(std::string_view typed, int threshold) const {
  Suggester suggester(typed, threshold);
  for (const auto& [key, flag] : index_) suggester.Apply(key);
  return suggester.Results();
}

}  // namespace morvex::cli
