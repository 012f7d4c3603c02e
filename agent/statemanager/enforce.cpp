// One enforcement of a state configuration: the action its mode and history call for, its
// template's states applied or monitored in order, and the report of the outcome.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/statemanager/schedule.h"
#include "agent/statemanager/templates.h"
#include "common/log/log.h"
#include "common/util/timetool/timetool.h"

namespace morvex::statemanager {
namespace {

constexpr const char* kApply = "Apply";
constexpr const char* kMonitor = "Monitor";
constexpr const char* kSkip = "Skip";

std::string StateKey(size_t position) { return std::to_string(position) + "th state"; }

std::string ErrorText(const resources::Outcome& outcome) {
  return outcome.err ? outcome.err->Message() : std::string();
}

}  // namespace

bool hasApplied(const StateConfiguration& config) {
  const log::Logger& logger = log::GetLogger();
  if (config.SuccessfulApplyTime.empty()) return false;
  if (config.DefinitionUpdateTime.empty()) {
    logger.Errorf("state configuration {} missing DefinitionUpdateTime",
                  config.StateConfigurationId);
    return true;
  }
  auto applied = timetool::ParseApiTime(config.SuccessfulApplyTime);
  auto defined = timetool::ParseApiTime(config.DefinitionUpdateTime);
  if (!applied || !defined) {
    logger.Errorf("invalid DefinitionUpdateTime {} or SuccessfulApplyTime{}",
                  config.DefinitionUpdateTime, config.SuccessfulApplyTime);
    return true;
  }
  return !(*defined > *applied);
}

std::string getMode(const StateConfiguration& config) {
  const std::string& mode = config.ConfigureMode;
  if (mode == "ApplyOnly") return hasApplied(config) ? kSkip : kApply;
  if (mode == "ApplyAndMonitor") return hasApplied(config) ? kMonitor : kApply;
  if (mode == "ApplyAndAutoCorrect") return kApply;
  log::GetLogger().Errorf("invalid configure mode {}", mode);
  return kSkip;
}

base::Result<void> reportResult(const StateConfiguration& config, const std::string& status,
                                const std::string& mode,
                                const std::map<std::string, std::string>& notSuccessItems) {
  std::string extraInfo;
  if (!notSuccessItems.empty()) {
    // Keys in byte order; a text that is not UTF-8 is mended rather than lost.
    extraInfo = nlohmann::json(notSuccessItems)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto put = PutInstanceStateReport(config.StateConfigurationId, status, extraInfo, mode, "");
  if (!put) log::GetLogger().WithError(put.error()).Error("put state report error");
  return put;
}

base::Result<void> enforce(const StateConfiguration& config) {
  const log::Logger& logger = log::GetLogger();
  const std::string action = getMode(config);
  const log::Fields fields = {{"stateConfigurationId", config.StateConfigurationId},
                              {"configureMode", action}};
  logger.WithFields(fields).Info("start enforcing state configuration");
  if (action == kSkip) return {};

  std::optional<std::string> content;
  if (auto cached = LoadTemplateCache(config.TemplateName, config.TemplateVersion); !cached) {
    logger.WithError(cached.error()).Warn("load template from cache failed");
  } else {
    content = std::move(*cached);
  }
  if (!content) {
    auto reply = GetTemplate(config.TemplateName, config.TemplateVersion);
    if (reply.err) {
      logger.WithError(*reply.err).Error("GetTemplate failed");
      (void)reportResult(
          config, std::string(resources::kFailed), action,
          {{"message", fmt::format("GetTemplate {} {} failed: {}", config.TemplateName,
                                   config.TemplateVersion, reply.err->Message())}});
      return base::Fail(*reply.err);
    }
    content = std::move(reply.response.Result->Content);
    (void)WriteTemplateCache(config.TemplateName, config.TemplateVersion, *content);
  }

  ParsedStates parsed = ParseResourceState(*content, config.Parameters);
  content.reset();
  if (parsed.err) return base::Fail(*parsed.err);
  if (parsed.states.empty()) {
    logger.Errorf("no state definition is parsed from configuration {}",
                  config.StateConfigurationId);
    return {};
  }

  std::map<std::string, std::string> notSuccess;
  std::string status;
  std::optional<base::Error> lastErr;
  if (action == kApply) {
    for (size_t i = 0; i < parsed.states.size(); ++i) {
      resources::Outcome outcome = parsed.states[i]->Apply();
      lastErr = outcome.err;
      status = outcome.status;
      if (status == resources::kFailed) {
        notSuccess[StateKey(i)] = ErrorText(outcome);
        break;
      }
      if (status == resources::kNotCompliant) {
        notSuccess[StateKey(i)] = outcome.message;
        status = resources::kFailed;
        break;
      }
    }
  } else {
    status = resources::kCompliant;
    for (size_t i = 0; i < parsed.states.size(); ++i) {
      resources::Outcome outcome = parsed.states[i]->Monitor();
      lastErr = outcome.err;
      if (outcome.status == resources::kFailed) {
        notSuccess[StateKey(i)] = ErrorText(outcome);
        status = resources::kFailed;
        break;
      }
      if (outcome.status == resources::kNotCompliant) {
        notSuccess[StateKey(i)] = outcome.message;
        status = resources::kNotCompliant;
      }
    }
  }
  if (status.empty()) status = resources::kFailed;
  logger.WithFields(fields).Infof("result status is {}", status);
  (void)reportResult(config, status, action, notSuccess);
  if (lastErr) return base::Fail(*lastErr);
  return {};
}

}  // namespace morvex::statemanager
