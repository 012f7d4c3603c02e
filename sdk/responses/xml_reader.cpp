#include "sdk/responses/xml_reader.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <charconv>
#include <cmath>
#include <sstream>

#include "base/text.h"
#include "sdk/utils/utils.h"

namespace morvex::sdk::responses {
namespace {

namespace pt = boost::property_tree;

// How deep elements nest, by a scan that skips comments, CDATA sections, declarations,
// processing instructions and quoted attribute values; stops once past limit.
std::size_t ElementDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0, i = 0;
  auto skipPast = [&](std::string_view end) {
    auto at = text.find(end, i);
    i = at == std::string_view::npos ? text.size() : at + end.size();
  };
  while (i < text.size()) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!")) {
      skipPast(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      skipPast(">");
    } else {
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < text.size(); ++j) {
        char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      bool selfClosing = j < text.size() && j > i + 1 && text[j - 1] == '/';
      if (!selfClosing) {
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return deepest;
      }
      i = j + 1;
    }
  }
  return deepest;
}

XmlNode ToNode(const std::string& name, const pt::ptree& tree) {
  XmlNode node;
  node.name = name;
  node.text = tree.data();
  for (const auto& [childName, child] : tree) {
    if (childName.starts_with("<xml")) continue;  // <xmlattr>, <xmlcomment>
    node.children.push_back(ToNode(childName, child));
  }
  return node;
}

base::Error Invalid(std::string_view what, const std::string& text, const std::string& path) {
  if (path.empty()) return base::Errorf("XML: cannot read \"{}\" as {}", text, what);
  return base::Errorf("XML: cannot read \"{}\" as {} for field \"{}\"", text, what, path);
}

template <typename N>
bool ParseWhole(std::string_view v, N& n) {
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

base::Result<XmlNode> ParseXml(std::string_view text) {
  if (ElementDepth(text, jsonutil::kMaxDepth) > jsonutil::kMaxDepth) {
    return base::Fail(
        base::Errorf("XML: elements nest deeper than {} levels", jsonutil::kMaxDepth));
  }
  pt::ptree tree;
  try {
    std::istringstream in{std::string(text)};
    pt::read_xml(in, tree);
  } catch (const pt::xml_parser_error& e) {
    return base::Fail(base::Errorf("XML: {} (line {})", e.message(), e.line()));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("XML: {}", e.what()));
  }
  for (const auto& [name, child] : tree) {
    if (!name.starts_with("<xml")) return ToNode(name, child);
  }
  return base::Fail(base::Error("XML: no root element"));
}

namespace xml_detail {

std::string ChildPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

base::Result<int64_t> ParseSigned(const std::string& text, int64_t min, int64_t max,
                                  const std::string& path) {
  std::string_view v = base::TrimAsciiSpace(text);
  if (v.empty()) return 0;
  int64_t n = 0;
  if (!ParseWhole(v, n) || n < min || n > max) return base::Fail(Invalid("an integer", text, path));
  return n;
}

base::Result<uint64_t> ParseUnsigned(const std::string& text, uint64_t max,
                                     const std::string& path) {
  std::string_view v = base::TrimAsciiSpace(text);
  if (v.empty()) return 0;
  uint64_t n = 0;
  if (v[0] == '-' || !ParseWhole(v, n) || n > max) {
    return base::Fail(Invalid("an unsigned integer", text, path));
  }
  return n;
}

base::Result<double> ParseFloat(const std::string& text, const std::string& path) {
  std::string_view v = base::TrimAsciiSpace(text);
  if (v.empty()) return 0.0;
  double d = 0;
  if (!ParseWhole(v, d) || !std::isfinite(d)) return base::Fail(Invalid("a number", text, path));
  return d;
}

base::Result<bool> ParseBool(const std::string& text, const std::string& path) {
  std::string_view v = base::TrimAsciiSpace(text);
  if (v.empty()) return false;
  auto b = utils::ParseBool(v);
  if (!b) return base::Fail(Invalid("a truth value", text, path));
  return *b;
}

}  // namespace xml_detail
}  // namespace morvex::sdk::responses
