// State templates (package statemanager): a template document and a configuration's
// parameter values become the ordered list of resource states the configuration wants.
// Placeholders "{{name}}" in the properties' texts take the parameters' values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/statemanager/resources/resources.h"
#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::statemanager {

// One declared parameter. A null Default means none.
struct ParamProp {
  std::string Type;
  jsonutil::Value Default;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("Type", &ParamProp::Type),
                           jsonutil::Field("Default", &ParamProp::Default));
  }
};

// One resource state of a template.
struct StateDef {
  std::string ResourceType;
  resources::Properties Properties;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("ResourceType", &StateDef::ResourceType),
                           jsonutil::Field("Properties", &StateDef::Properties));
  }
};

// The template document. Its keys are matched without regard to letter case; numbers in it
// are held as double-precision reals.
struct StateTemplate {
  std::string FormatVersion;
  std::map<std::string, ParamProp> Parameters;
  std::vector<StateDef> States;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("FormatVersion", &StateTemplate::FormatVersion),
                           jsonutil::Field("Parameters", &StateTemplate::Parameters),
                           jsonutil::Field("States", &StateTemplate::States));
  }
};

// Parameter name to value.
using ParameterMap = std::map<std::string, jsonutil::Value>;

// Decodes a template; "parse template fail: <decoder's error>" (the cause kept) on failure.
base::Result<StateTemplate> ParseStateTemplate(std::string_view content);

struct ParsedStates {
  std::vector<std::unique_ptr<resources::ResourceState>> states;
  std::optional<base::Error> err;
};

// The template's states in order, their text properties resolved against the parameters.
// Blank parameter values mean none. An unsupported resource type stops the parse: the
// states made before it are returned beside the error.
ParsedStates ParseResourceState(std::string_view content, std::string_view parameters);

// Each declared parameter's given value (exact name), else its default, else null (logged).
// None when the template declares no parameters.
std::optional<ParameterMap> ResolveParameterValue(const std::map<std::string, ParamProp>& declared,
                                                  const ParameterMap& given);

// A text with its placeholders resolved: a text that is one placeholder alone takes the
// parameter's value of any JSON type; placeholders within other text take the value's
// default text form. Placeholders of unknown names stay as they are.
jsonutil::Value Resolve(const std::string& text, const std::optional<ParameterMap>& parameters);

// The default text form of a value: a text as it is, a number in its shortest form (exponent
// form below 1e-4 and from 1e+06), "<nil>", "[a b]", "map[k:v]".
std::string DefaultText(const jsonutil::Value& value);

// A state of the named type ("VYQ:File", "VYQ:Inventory"; exact) loaded with the properties
// (what doesn't fit is left out); "unsupported resource type <type> in template" otherwise.
base::Result<std::unique_ptr<resources::ResourceState>> NewResourceState(
    const std::string& resourceType, const resources::Properties& properties);

// Test seam: while set, NewResourceState asks the factory first; a state it makes (not null)
// is returned as it is, for any type.
using ResourceStateFactory = std::function<std::unique_ptr<resources::ResourceState>(
    const std::string& resourceType, const resources::Properties& properties)>;
void SetResourceStateFactoryForTest(ResourceStateFactory factory);

}  // namespace morvex::statemanager
