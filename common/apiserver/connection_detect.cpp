#include "common/apiserver/apiserver.h"
#include "common/httpbase/status_code_error.h"

namespace morvex::apiserver {
namespace {

constexpr int kRequestTimeoutSecond = 5;

// Builds one attempt's request on a transport.
using RequestBuilder =
    std::function<httputil::Request(std::shared_ptr<requester::HTTPTransport> transport)>;

httputil::TextReply SendWithCertificateRetry(const log::FieldLogger& logger, const std::string& url,
                                             const std::string& method, const std::string& data,
                                             std::size_t bodyLimit, const RequestBuilder& build) {
  auto entry = logger.WithField("url", url);
  const std::string failText = "Failed to send HTTP " + method + " request";

  auto transport = requester::GetHTTPTransport(entry);
  auto sent = build(transport).SetBodyLimit(bodyLimit).Send(url, data);
  if (!sent && !requester::IsCertificateVerificationError(sent.error())) {
    entry.WithError(sent.error()).Error(failText);
    return {"", sent.error()};
  }
  if (!sent) {
    sent = requester::RetryWithRootCAs(entry, transport, sent.error(),
                                       [&](std::shared_ptr<requester::HTTPTransport> t) {
                                         return build(t).SetBodyLimit(bodyLimit).Send(url, data);
                                       });
    if (!sent) {
      entry.WithError(sent.error()).Error(failText);
      return {"", sent.error()};
    }
  }

  httputil::TextReply reply;
  // A body that failed to arrive whole counts as empty, not as an error.
  if (!sent->bodyError) reply.text = std::move(sent->body);
  if (sent->status > 400) reply.err = httpbase::NewStatusCodeError(sent->status);
  // The reply's size only: replies can carry tokens and task data.
  entry
      .WithFields({{"responseCode", sent->status},
                   {"responseContentLength", reply.text.size()},
                   {"error", reply.err ? reply.err->Message() : std::string()}})
      .Info("HTTP " + method + " Requested");
  return reply;
}

}  // namespace

const base::Error& errUnknownDetectionResponse() {
  static const base::Error err("Unknown connection detection response");
  return err;
}

base::Result<void> ConnectionDetect(const log::FieldLogger& logger, const std::string& domain) {
  auto reply = HttpGetWithoutExtraHeader(
      logger, "https://" + domain + "/tarsk/api/connection_detect", httpbase::kShortBodyLimit);
  if (reply.err) return base::Fail(*reply.err);
  if (reply.text != "ok") return base::Fail(errUnknownDetectionResponse());
  return {};
}

httputil::TextReply HttpGetWithSpecifiedHeader(const log::FieldLogger& logger,
                                               const std::string& url,
                                               const requester::HttpHeaders& headers,
                                               std::size_t bodyLimit) {
  return SendWithCertificateRetry(logger, url, "GET", "", bodyLimit, [&](auto transport) {
    return httputil::NewGetReq(logger, std::move(transport), kRequestTimeoutSecond, headers);
  });
}

httputil::TextReply HttpGetWithoutExtraHeader(const log::FieldLogger& logger,
                                              const std::string& url, std::size_t bodyLimit) {
  return HttpGetWithSpecifiedHeader(logger, url, {}, bodyLimit);
}

httputil::TextReply HttpPostWithSpecifiedHeader(const log::FieldLogger& logger,
                                                const std::string& url, const std::string& data,
                                                const std::string& contentType,
                                                const requester::HttpHeaders& headers) {
  return SendWithCertificateRetry(
      logger, url, "POST", data, httpbase::kDefaultBodyLimit, [&](auto transport) {
        return httputil::NewPostReq(logger, std::move(transport), contentType,
                                    kRequestTimeoutSecond, headers);
      });
}

}  // namespace morvex::apiserver
