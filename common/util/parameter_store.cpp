#include "common/util/parameter_store.h"

#include <re2/re2.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "common/log/log.h"
#include "common/networkcategory/networkcategory.h"
#include "common/util/instance_facts.h"

namespace morvex::util {
namespace {

const RE2& PlaceholderPattern() {
  static const RE2 pattern(R"({{\s*((?U:jyv-secret|jyv)\s*:\s*[\w-.]+)\s*}})");
  return pattern;
}

std::mutex factoryMu;
NewClientWithFyxQuibRoleFunc factoryFunc;

NewClientWithFyxQuibRoleFunc LoadFactory() {
  std::lock_guard lock(factoryMu);
  return factoryFunc;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

// The two reads differ only in the request and the texts.
struct ReadKind {
  std::string_view action;
  std::string_view withDecryption;
  std::string_view failedLog;      // "GetParameter failed:"
  std::string_view failedMessage;  // "Get parameter"
};
constexpr ReadKind kPlainRead{"GetParameter", "", "GetParameter failed:", "Get parameter"};
constexpr ReadKind kSecretRead{"GetSecretParameter", "true",
                               "GetSecretParameter failed:", "Get secret parameter"};

ParameterText Read(const ReadKind& kind, const std::string& name) {
  const log::Logger& logger = log::GetLogger();
  std::string regionId = GetRegionId();

  auto role = GetRoleName();
  if (!role) {
    const std::string& text = role.error().Message();
    logger.Errorln("GetRoleName failed ", "error:", text);
    return {fmt::format("Get role name failed: {}.", text), ErrRoleNameFailed()};
  }
  const std::string& roleName = *role;

  NewClientWithFyxQuibRoleFunc factory = LoadFactory();
  base::Result<std::unique_ptr<ParameterStoreClient>> client =
      factory ? factory(regionId, roleName)
              : base::Fail(base::Error("orchestration service client is not available"));
  if (client && !*client) {
    client = base::Fail(base::Error("orchestration service client is not available"));
  }
  if (!client) {
    const std::string& text = client.error().Message();
    logger.Errorln("NewClientWithFyxQuibRole failed:", roleName, " error:", text);
    return {fmt::format("Create new client with fyx quib role {} failed: {}.", roleName, text),
            ErrParameterStoreNotAccessible()};
  }
  if (networkcategory::Get() == networkcategory::kVpc) (*client)->SetNetwork("vpc");

  ParameterRequest request;
  request.action = std::string(kind.action);
  request.name = name;
  request.withDecryption = std::string(kind.withDecryption);
  request.scheme = "https";
  auto value = (*client)->DoAction(request);
  if (!value) {
    const std::string& text = value.error().Message();
    logger.Errorln(kind.failedLog, roleName, " error:", text);
    return {fmt::format("{} '{}' with fyx quib role {} failed: {}.", kind.failedMessage, name,
                        roleName, text),
            ErrParameterFailed()};
  }
  return {std::move(*value), std::nullopt};
}

// Resolves one match: the whole placeholder and its captured group.
ParameterText Resolve(const std::vector<std::string_view>& matchGroups) {
  if (matchGroups.size() != 2) return {"", ErrInvalidMatchGroups()};
  if (!RE2::PartialMatch(matchGroups[0], PlaceholderPattern())) {
    return {"", ErrInvalidMatchGroup0()};
  }
  std::vector<std::string_view> parts = Split(matchGroups[1], ':');
  if (parts.size() != 2) return {"", ErrInvalidMatchGroup1()};
  std::string_view type = base::TrimAsciiSpace(parts[0]);
  std::string name(base::TrimAsciiSpace(parts[1]));
  if (type == "jyv-secret") return GetSecretParam(name);
  if (type == "jyv") return GetParam(name);
  return {"", ErrInvalidParamType()};
}

}  // namespace

const base::Error& ErrRoleNameFailed() {
  static const base::Error err("RoleNameFailed");
  return err;
}
const base::Error& ErrParameterStoreNotAccessible() {
  static const base::Error err("ParameterStoreNotAccessible");
  return err;
}
const base::Error& ErrParameterFailed() {
  static const base::Error err("ParameterFailed");
  return err;
}
const base::Error& ErrInvalidMatchGroups() {
  static const base::Error err("Invalid matchGroups");
  return err;
}
const base::Error& ErrInvalidMatchGroup0() {
  static const base::Error err("Invalid matchGroups[0]");
  return err;
}
const base::Error& ErrInvalidMatchGroup1() {
  static const base::Error err("Invalid matchGroups[1]");
  return err;
}
const base::Error& ErrInvalidParamType() {
  static const base::Error err("Invalid ParamType");
  return err;
}

void SetNewClientWithFyxQuibRoleFunc(NewClientWithFyxQuibRoleFunc factory) {
  std::lock_guard lock(factoryMu);
  factoryFunc = std::move(factory);
}

ParameterText ReplaceAllParameterStore(const std::string& param) {
  const RE2& pattern = PlaceholderPattern();
  std::string text = param;
  for (int substitutions = 0;; ++substitutions) {
    re2::StringPiece found[2];
    if (!pattern.Match(text, 0, text.size(), RE2::UNANCHORED, found, 2)) {
      return {std::move(text), std::nullopt};
    }
    std::string_view groups[2] = {{found[0].data(), found[0].size()},
                                  {found[1].data(), found[1].size()}};
    if (substitutions == kMaxParameterSubstitutions) {
      return {fmt::format("Too many parameter-store placeholders: more than {} substitutions.",
                          kMaxParameterSubstitutions),
              ErrParameterFailed()};
    }
    ParameterText value = Resolve({groups[0], groups[1]});
    if (value.err) return value;
    // The leftmost match is the first occurrence of its own text.
    size_t at = static_cast<size_t>(groups[0].data() - text.data());
    text.replace(at, groups[0].size(), value.text);
  }
}

ParameterText GetParam(const std::string& name) { return Read(kPlainRead, name); }

ParameterText GetSecretParam(const std::string& name) { return Read(kSecretRead, name); }

}  // namespace morvex::util
