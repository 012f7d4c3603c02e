// The state manager's three server requests.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/statemanager/internal.h"
#include "agent/statemanager/statemanager.h"
#include "common/util/call_api.h"
#include "common/util/instance_facts.h"
#include "common/util/timetool/timetool.h"

namespace morvex::statemanager {
namespace {

constexpr int kApiTimeoutSecond = 10;
constexpr const char* kListPath = "/tarsk/api/instance/list_instance_state_configurations";
constexpr const char* kTemplatePath = "/tarsk/api/instance/get_template";
constexpr const char* kReportPath = "/tarsk/api/instance/put_instance_state_report";

std::string ServerURL(const char* path) { return "https://" + util::GetServerHost() + path; }

// The refusal the reply's error code states: every code from "400" up, compared byte by
// byte, so also every code that begins with a letter.
template <typename R>
std::optional<base::Error> Refusal(const R& response) {
  if (response.ErrCode >= std::string_view("400")) {
    return base::Error(response.ErrCode + " " + response.ErrMsg);
  }
  return std::nullopt;
}

template <typename R>
ApiReply<ApiResultResponse<R>> Call(const char* path, const nlohmann::json& body, bool quiet,
                                    const char* missing) {
  ApiReply<ApiResultResponse<R>> reply;
  if (auto called =
          util::CallApi("POST", ServerURL(path), body, reply.response, kApiTimeoutSecond, quiet);
      !called) {
    reply.err = called.error();
  } else if (auto refused = Refusal(reply.response)) {
    reply.err = std::move(refused);
  } else if (!reply.response.Result) {
    reply.err = base::Error(missing);
  }
  return reply;
}

}  // namespace

ApiReply<ListInstanceStateConfigurationsResponse> ListInstanceStateConfigurations(
    const std::string& lastCheckpoint, const std::string& agentName,
    const std::string& agentVersion, const std::string& computerName,
    const std::string& platformName, const std::string& platformType,
    const std::string& platformVersion, const std::string& ipAddress, const std::string& quibRole) {
  nlohmann::json body = {{"agentName", agentName},       {"agentVersion", agentVersion},
                         {"computerName", computerName}, {"platformName", platformName},
                         {"platformType", platformType}, {"platformVersion", platformVersion},
                         {"ipAddress", ipAddress},       {"quibRole", quibRole}};
  if (!lastCheckpoint.empty()) body["lastCheckpoint"] = lastCheckpoint;
  return Call<ListInstanceStateConfigurationsResult>(
      kListPath, body, false, "result is missing in ListInstanceStateConfigurations response");
}

ApiReply<GetTemplateResponse> GetTemplate(const std::string& templateName,
                                          const std::string& templateVersion) {
  nlohmann::json body = {{"templateName", templateName}};
  if (!templateVersion.empty()) body["templateVersion"] = templateVersion;
  return Call<GetTemplateResult>(kTemplatePath, body, true,
                                 "result is missing in GetTemplate response");
}

base::Result<void> PutInstanceStateReport(const std::string& stateConfigurationId,
                                          const std::string& status, const std::string& extraInfo,
                                          const std::string& mode, const std::string& clientToken) {
  nlohmann::json body = {
      {"stateConfigurationId", stateConfigurationId},
      {"reportTime",
       timetool::ApiTimeFormat(
           std::chrono::time_point_cast<std::chrono::system_clock::duration>(internal::Now()))},
      {"status", status},
      {"mode", mode}};
  if (!extraInfo.empty()) body["extraInfo"] = extraInfo;
  if (!clientToken.empty()) body["clientToken"] = clientToken;
  ApiResponse response;
  if (auto called =
          util::CallApi("POST", ServerURL(kReportPath), body, response, kApiTimeoutSecond, false);
      !called) {
    return called;
  }
  if (auto refused = Refusal(response)) return base::Fail(*refused);
  return {};
}

}  // namespace morvex::statemanager
