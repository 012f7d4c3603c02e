// The small text-template language in which service files are written.
//
// Text outside actions is copied unchanged. Actions, between "{{" and "}}":
//   {{.Field}}  {{.Field|func}}  {{.}}  {{$var}}         a value, optionally through a function
//   {{if COND}} ... {{end}}                              written when COND holds
//   {{range .List}} ... {{end}}                          once per element ("." is the element)
//   {{range $i, $v := .List}} ... {{end}}                the same, with named index and element
// COND is a value, "and A B", "not A" or "gt A B" (integers); operands may be parenthesised.
// Text and lists hold when not empty, switches when on, integers when not 0.
// "{{- " removes the white space before the action, " -}}" the white space after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace morvex::service {

using TemplateValue = std::variant<std::string, bool, int64_t, std::vector<std::string>>;
// The data record: field name to value.
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;
using TemplateFunc = std::function<std::string(const std::string&)>;
using TemplateFuncs = std::map<std::string, TemplateFunc, std::less<>>;

// The service-file functions: "cmd" (the text in double quotes, inner double quotes
// escaped with a backslash) and "cmdEscape" (each blank as the four characters \x20).
const TemplateFuncs& tf();

class Template {
 public:
  struct Node;

  // Parses `text`; fails on an unclosed action, an unmatched or missing {{end}}, an unknown
  // function or a malformed expression.
  static base::Result<Template> Parse(std::string_view text, const TemplateFuncs& funcs = tf());

  // Renders the template over `data`; fails on a field the record lacks or a value of the
  // wrong kind (ranging over text, comparing non-integers).
  base::Result<std::string> Execute(const TemplateData& data) const;

 private:
  std::shared_ptr<const Node> root_;
  TemplateFuncs funcs_;
};

}  // namespace morvex::service
