// JSON API calls to the management server (package util), built on the HTTP helpers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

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

// The same, decoding the reply into a record with its from_json; a decoding failure is
// returned.
template <typename T>
base::Result<void> CallApi(const std::string& httpMethod, const std::string& url,
                           const nlohmann::json& parameters, T& respObj, int apiTimeoutSecond,
                           bool noLog) {
  nlohmann::json reply;
  auto called = CallApi(httpMethod, url, parameters, reply, apiTimeoutSecond, noLog);
  if (!called) return called;
  try {
    reply.get_to(respObj);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return {};
}

}  // namespace morvex::util
