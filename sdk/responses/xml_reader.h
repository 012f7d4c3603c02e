// The XML reader of reply records: the children of the root element fill the fields of
// the same names (exactly), repeated elements fill lists one item each, and the text of an
// element is read strictly for numbers and truth values. Maps and dynamic JSON values have
// no XML form and are left as they are.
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
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::sdk::responses {

// One element: its name, its own text and its child elements in order (attributes,
// comments and processing instructions are dropped).
struct XmlNode {
  std::string name;
  std::string text;
  std::vector<XmlNode> children;
};

// The root element of an XML document; a syntax error, or elements nested deeper than
// jsonutil::kMaxDepth, is an error.
base::Result<XmlNode> ParseXml(std::string_view text);

namespace xml_detail {

base::Result<int64_t> ParseSigned(const std::string& text, int64_t min, int64_t max,
                                  const std::string& path);
base::Result<uint64_t> ParseUnsigned(const std::string& text, uint64_t max,
                                     const std::string& path);
base::Result<double> ParseFloat(const std::string& text, const std::string& path);
base::Result<bool> ParseBool(const std::string& text, const std::string& path);
std::string ChildPath(const std::string& path, std::string_view name);

}  // namespace xml_detail

template <typename T>
base::Result<void> DecodeXml(const XmlNode& node, T& dest, const std::string& path = "");

namespace xml_detail {

// The fields of a record from the children of node.
template <typename T>
base::Result<void> DecodeRecord(const XmlNode& node, T& dest, const std::string& path) {
  for (const auto& child : node.children) {
    base::Result<void> r;
    std::apply(
        [&](const auto&... field) {
          bool taken = false;
          (
              [&] {
                if (taken || field.name != child.name) return;
                taken = true;
                r = DecodeXml(child, dest.*(field.member), ChildPath(path, field.name));
              }(),
              ...);
        },
        T::JsonFields());
    if (!r) return r;
  }
  return {};
}

}  // namespace xml_detail

template <typename T>
base::Result<void> DecodeXml(const XmlNode& node, T& dest, const std::string& path) {
  namespace d = xml_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    dest = node.text;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = d::ParseBool(node.text, path);
    if (!b) return base::Fail(b.error());
    dest = *b;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = d::ParseSigned(node.text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            path);
    if (!n) return base::Fail(n.error());
    dest = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto n = d::ParseUnsigned(node.text, std::numeric_limits<T>::max(), path);
    if (!n) return base::Fail(n.error());
    dest = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto f = d::ParseFloat(node.text, path);
    if (!f) return base::Fail(f.error());
    dest = static_cast<T>(*f);
    return {};
  } else if constexpr (jsonutil::IsOptional<T>::value) {
    if (!dest) dest.emplace();
    return DecodeXml(node, *dest, path);
  } else if constexpr (jsonutil::IsVector<T>::value) {
    typename T::value_type item{};
    auto r = DecodeXml(node, item, path + "[" + std::to_string(dest.size()) + "]");
    if (!r) return r;
    dest.push_back(std::move(item));
    return {};
  } else if constexpr (jsonutil::Record<T>) {
    return d::DecodeRecord(node, dest, path);
  } else {
    // Maps and jsonutil::Value have no XML form.
    return {};
  }
}

}  // namespace morvex::sdk::responses
