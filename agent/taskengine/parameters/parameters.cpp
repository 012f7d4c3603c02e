#include "agent/taskengine/parameters/parameters.h"

#include <re2/re2.h>

#include <optional>
#include <string_view>

#include "agent/taskengine/taskerrors/taskerrors.h"
#include "base/settings.h"
#include "common/networkcategory/networkcategory.h"
#include "common/util/http_util.h"

namespace morvex::parameters {
namespace {

constexpr const char* kInstanceName = "InstanceName";
constexpr const char* kInstanceNamePath = "/latest/meta-data/instance/instance-name";

const RE2& environmentParameterPattern() {
  static const RE2 pattern(R"(\{\{\s*((?U:VYQ)\s*::\s*([\w\-.]+))\s*\}\})");
  return pattern;
}

base::Result<std::string> retrieveInstanceName() {
  if (networkcategory::Get() != networkcategory::kVpc) {
    return base::Fail(base::Error("Agent is not able to retrieve instance name"));
  }
  auto reply = util::HttpGet(settings::MetadataURL(kInstanceNamePath));
  if (reply.err) return base::Fail(*reply.err);
  return std::move(reply.text);
}

}  // namespace

base::Result<std::string> ResolveBuiltinParameters(const std::string& commandContent,
                                                   std::map<std::string, std::string>& values) {
  if (auto it = values.find(kInstanceName); it != values.end() && it->second.empty()) {
    auto name = retrieveInstanceName();
    if (!name) return base::Fail(taskerrors::NewResolvingInstanceNameError(name.error()));
    it->second = std::move(*name);
  }
  const RE2& pattern = environmentParameterPattern();
  std::string out;
  std::optional<std::string> unknown;
  std::size_t pos = 0;
  re2::StringPiece found[3];
  while (pos <= commandContent.size() &&
         pattern.Match(commandContent, pos, commandContent.size(), RE2::UNANCHORED, found, 3)) {
    std::size_t at = static_cast<std::size_t>(found[0].data() - commandContent.data());
    out.append(commandContent, pos, at - pos);
    std::string name(found[2].data(), found[2].size());
    if (auto it = values.find(name); it != values.end()) {
      out += it->second;
    } else if (!unknown) {
      unknown = name;
    }
    pos = at + found[0].size();
  }
  if (unknown) {
    return base::Fail(taskerrors::NewInvalidEnvironmentParameterError("The environment parameter " +
                                                                      *unknown + " is invalid"));
  }
  out.append(commandContent, pos);
  return out;
}

}  // namespace morvex::parameters
