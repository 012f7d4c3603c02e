#include "common/util/jsonutil/fields.h"

namespace morvex::jsonutil {

int FindField(const std::string_view* names, std::size_t count, std::string_view key,
              FieldMatch match) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  if (match == FieldMatch::kExact) return -1;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i].size() != key.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) same = lower(names[i][k]) == lower(key[k]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

std::string ChildPath(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out = path;
  out += '.';
  out += name;
  return out;
}

std::string IndexPath(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

}  // namespace morvex::jsonutil
