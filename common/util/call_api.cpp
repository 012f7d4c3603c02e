#include "common/util/call_api.h"

#include <string_view>

#include "base/text.h"
#include "common/log/log.h"
#include "common/util/http_util.h"
#include "common/util/jsonutil/bounded.h"

namespace morvex::util {
namespace {

// A parameter value in its plain text form.
std::string PlainText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The parameter names, for log lines: the values may be instance data.
std::string Names(const nlohmann::json& parameters) {
  std::string out;
  for (const auto& [name, value] : parameters.items()) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

namespace detail {

base::Result<std::string> SendApiCall(const std::string& httpMethod, const std::string& url,
                                      const nlohmann::json& parameters, int apiTimeoutSecond,
                                      bool noLog) {
  const log::Logger& logger = log::GetLogger();
  if (!parameters.is_null() && !parameters.is_object()) {
    return base::Fail(
        base::Errorf("api parameters must be a JSON object, not {}", parameters.type_name()));
  }

  httputil::TextReply reply;
  if (httpMethod == "GET") {
    std::string target = url;
    if (parameters.is_object() && !parameters.empty()) {
      char sep = '?';
      for (const auto& [name, value] : parameters.items()) {
        target += sep;
        target += base::PercentEncode(name);
        target += '=';
        target += base::PercentEncode(PlainText(value));
        sep = '&';
      }
    }
    reply = HttpGetWithTimeout(target, apiTimeoutSecond, noLog);
  } else {
    std::string body;
    try {
      body = parameters.is_null() ? "{}" : parameters.dump();
    } catch (const nlohmann::json::exception& e) {
      logger.WithFields({{"parameters", Names(parameters)}, {"error", e.what()}})
          .Error("marshal error");
      return base::Fail(base::Error(e.what()));
    }
    reply = HttpPostWithTimeout(url, body, "", apiTimeoutSecond, noLog);
  }

  if (reply.err) {
    logger.WithFields({{"url", url}, {"error", *reply.err}}).Error("Failed to invoke api request");
    return base::Fail(*reply.err);
  }
  return std::move(reply.text);
}

base::Error InvalidJsonReply(const std::string& url, const std::string& reply) {
  // The reply's size only: replies can carry task data.
  log::GetLogger()
      .WithFields({{"url", url}, {"responseLength", reply.size()}})
      .Error("Invalid json response");
  return base::Errorf("invalid json response: {}", reply);
}

}  // namespace detail

base::Result<void> CallApi(const std::string& httpMethod, const std::string& url,
                           const nlohmann::json& parameters, nlohmann::json& respObj,
                           int apiTimeoutSecond, bool noLog) {
  auto text = detail::SendApiCall(httpMethod, url, parameters, apiTimeoutSecond, noLog);
  if (!text) return base::Fail(text.error());
  auto parsed = jsonutil::ParseBounded(*text);
  if (parsed.is_discarded()) return base::Fail(detail::InvalidJsonReply(url, *text));
  respObj = std::move(parsed);
  return {};
}

}  // namespace morvex::util
