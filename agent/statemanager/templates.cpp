// State templates and their parameters.
#include "agent/statemanager/templates.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "common/log/log.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::statemanager {
namespace {

using jsonutil::Value;
using Kind = Value::Kind;

constexpr std::string_view kFileType = "VYQ:File";
constexpr std::string_view kInventoryType = "VYQ:Inventory";

// A placeholder: "{{", the shortest run of characters other than a line break, "}}".
const RE2& Placeholder() {
  static const RE2 re("(\\{\\{.+?\\}\\})");
  return re;
}

// The number as a double-precision real, or none when it is out of range.
std::optional<double> ToReal(const std::string& literal) {
  char* end = nullptr;
  const double d = std::strtod(literal.c_str(), &end);
  if (end == literal.c_str() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Rewrites every number in v as the real it reads as; a number no real holds fails.
base::Result<void> HoldAsReals(Value& v, const std::string& path) {
  switch (v.kind) {
    case Kind::kNumber: {
      auto d = ToReal(v.text);
      if (!d) return base::Fail(base::Error("number " + v.text + " out of range at " + path));
      v.text = jsonutil::FormatReal(*d);
      return {};
    }
    case Kind::kArray:
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (auto r = HoldAsReals(v.items[i], jsonutil::IndexPath(path, i)); !r) return r;
      }
      return {};
    case Kind::kObject:
      for (auto& [key, member] : v.members) {
        if (auto r = HoldAsReals(member, jsonutil::ChildPath(path, key)); !r) return r;
      }
      return {};
    default:
      return {};
  }
}

template <typename Map>
base::Result<void> HoldMapAsReals(Map& values, const std::string& path) {
  for (auto& [key, value] : values) {
    if (auto r = HoldAsReals(value, jsonutil::ChildPath(path, key)); !r) return r;
  }
  return {};
}

// The shortest text that reads back as d: exponent form ("1e+06", "1.5e-05") when the
// decimal exponent is below -4 or at least 6, plain otherwise.
std::string RealText(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string DefaultText(const Value& value) {
  switch (value.kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return value.boolean ? "true" : "false";
    case Kind::kNumber: {
      auto d = ToReal(value.text);
      return d ? RealText(*d) : value.text;
    }
    case Kind::kString:
      return value.text;
    case Kind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += DefaultText(value.items[i]);
      }
      return out + "]";
    }
    case Kind::kObject: {
      // Keys in order; of repeated keys the last counts.
      std::map<std::string, const Value*> members;
      for (const auto& [key, member] : value.members) members[key] = &member;
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + DefaultText(*member);
      }
      return out + "]";
    }
  }
  return "";
}

base::Result<StateTemplate> ParseStateTemplate(std::string_view content) {
  StateTemplate tmpl;
  auto decoded = strictjson::Unmarshal(content, tmpl);
  if (decoded) {
    for (auto& [name, param] : tmpl.Parameters) {
      decoded = HoldAsReals(param.Default, "Parameters." + name + ".Default");
      if (!decoded) break;
    }
  }
  for (std::size_t i = 0; decoded && i < tmpl.States.size(); ++i) {
    decoded = HoldMapAsReals(tmpl.States[i].Properties, jsonutil::IndexPath("States", i));
  }
  if (!decoded) {
    return base::Fail(
        base::Error("parse template fail: " + decoded.error().Message(), decoded.error()));
  }
  return tmpl;
}

std::optional<ParameterMap> ResolveParameterValue(const std::map<std::string, ParamProp>& declared,
                                                  const ParameterMap& given) {
  if (declared.empty()) return std::nullopt;
  ParameterMap resolved;
  for (const auto& [name, param] : declared) {
    if (auto it = given.find(name); it != given.end()) {
      resolved[name] = it->second;
    } else if (param.Default.kind != Kind::kNull) {
      resolved[name] = param.Default;
    } else {
      log::GetLogger().Error("value not specified for parameter" + name);
      resolved[name] = Value::Null();
    }
  }
  return resolved;
}

Value Resolve(const std::string& text, const std::optional<ParameterMap>& parameters) {
  std::vector<std::string> found;
  re2::StringPiece rest(text);
  std::string placeholder;
  while (RE2::FindAndConsume(&rest, Placeholder(), &placeholder)) found.push_back(placeholder);
  if (found.empty()) return Value::String(text);

  auto lookUp = [&](const std::string& ph) -> const Value* {
    if (!parameters) return nullptr;
    const std::string name(utf8::TrimSpace(std::string_view(ph).substr(2, ph.size() - 4)));
    auto it = parameters->find(name);
    return it == parameters->end() ? nullptr : &it->second;
  };
  if (found.size() == 1 && found[0] == utf8::TrimSpace(text)) {
    if (const Value* value = lookUp(found[0])) return *value;
    return Value::String(text);
  }
  std::string out = text;
  for (const auto& ph : found) {
    const Value* value = lookUp(ph);
    if (value == nullptr) continue;
    const std::string replacement = DefaultText(*value);
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(ph, from)) != std::string::npos; from = at + ph.size()) {
      next.append(out, from, at - from);
      next += replacement;
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return Value::String(std::move(out));
}

namespace {

std::mutex factoryMu;
ResourceStateFactory testFactory;

}  // namespace

void SetResourceStateFactoryForTest(ResourceStateFactory factory) {
  std::lock_guard lock(factoryMu);
  testFactory = std::move(factory);
}

base::Result<std::unique_ptr<resources::ResourceState>> NewResourceState(
    const std::string& resourceType, const resources::Properties& properties) {
  const log::Logger& logger = log::GetLogger();
  {
    std::lock_guard lock(factoryMu);
    if (testFactory) {
      if (auto made = testFactory(resourceType, properties)) return made;
    }
  }
  std::unique_ptr<resources::ResourceState> state;
  if (resourceType == kFileType) {
    state = std::make_unique<resources::FileState>();
  } else if (resourceType == kInventoryType) {
    state = std::make_unique<resources::InventoryState>();
  } else {
    logger.Error("unsupported resource type " + resourceType);
    return base::Fail(base::Error("unsupported resource type " + resourceType + " in template"));
  }
  // What does not fit the record is left out.
  (void)state->Load(properties);
  logger.Infof("resource state definition: {}", state->String());
  return state;
}

ParsedStates ParseResourceState(std::string_view content, std::string_view parameters) {
  const log::Logger& logger = log::GetLogger();
  ParsedStates parsed;
  auto tmpl = ParseStateTemplate(content);
  if (!tmpl) {
    parsed.err = tmpl.error();
    return parsed;
  }
  ParameterMap given;
  if (!utf8::TrimSpace(parameters).empty()) {
    auto decoded = strictjson::Unmarshal(parameters, given);
    if (decoded) decoded = HoldMapAsReals(given, "");
    if (!decoded) {
      logger.WithFields({{"parameters", std::string(parameters)}, {"error", decoded.error()}})
          .Error("parameters is not a valid json");
      parsed.err = decoded.error();
      return parsed;
    }
  }
  const std::optional<ParameterMap> resolved = ResolveParameterValue(tmpl->Parameters, given);
  for (auto& def : tmpl->States) {
    for (auto& [name, value] : def.Properties) {
      if (value.kind == Kind::kString) value = Resolve(value.text, resolved);
    }
    auto state = NewResourceState(def.ResourceType, def.Properties);
    if (!state) {
      parsed.err = state.error();
      return parsed;
    }
    parsed.states.push_back(std::move(*state));
  }
  return parsed;
}

}  // namespace morvex::statemanager
