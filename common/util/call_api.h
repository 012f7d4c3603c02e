// JSON API calls to the management server (package util), built on the HTTP helpers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::util {

// One API call. parameters is a JSON object (or null for none). With httpMethod exactly
// "GET" they are appended to url as "?name=value&..." (names and values percent-encoded, a
// text value as it stands, any other value as its JSON text) and sent with
// HttpGetWithTimeout; with any other method the object is the JSON body of
// HttpPostWithTimeout. A failed request (a status above 400 included) is logged and
// returned; a reply that is not JSON gives "invalid json response: <reply>". Otherwise the
// reply is stored in respObj.
base::Result<void> CallApi(const std::string& httpMethod, const std::string& url,
                           const nlohmann::json& parameters, nlohmann::json& respObj,
                           int apiTimeoutSecond, bool noLog);

namespace detail {

// The reply text of a call that was sent and answered with a status up to 400; a failure
// is logged and returned.
base::Result<std::string> SendApiCall(const std::string& httpMethod, const std::string& url,
                                      const nlohmann::json& parameters, int apiTimeoutSecond,
                                      bool noLog);
// "invalid json response: <reply>", the reply's length logged.
base::Error InvalidJsonReply(const std::string& url, const std::string& reply);

}  // namespace detail

// The same, decoding the reply into a jsonutil record with strictjson: keys matched
// exactly, else without regard to ASCII case; a value of the wrong type fails the call.
// respObj is changed only when the whole reply decodes.
template <jsonutil::Record T>
base::Result<void> CallApi(const std::string& httpMethod, const std::string& url,
                           const nlohmann::json& parameters, T& respObj, int apiTimeoutSecond,
                           bool noLog) {
  auto text = detail::SendApiCall(httpMethod, url, parameters, apiTimeoutSecond, noLog);
  if (!text) return base::Fail(text.error());
  auto value = strictjson::Parse(*text);
  if (!value) return base::Fail(detail::InvalidJsonReply(url, *text));
  T decoded{};
  if (auto r = strictjson::Decode(*value, decoded); !r) return r;
  respObj = std::move(decoded);
  return {};
}

}  // namespace morvex::util
