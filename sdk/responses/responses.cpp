#include "sdk/responses/responses.h"

#include "base/text.h"
#include "sdk/errors/errors.h"

namespace morvex::sdk::responses {
base::Result<void> BaseResponse::parseFromHttpResponse(HttpResponse reply) {
  if (reply.bodyError) return base::Fail(*reply.bodyError);
  httpStatus_ = reply.status;
  httpHeaders_.clear();
  for (const auto& h : reply.headers) httpHeaders_[h.name].push_back(h.value);
  httpContent_ = std::move(reply.body);
  reply.body.clear();
  originHttpResponse_ = std::move(reply);
  return {};
}

std::string BaseResponse::String() const {
  std::string out = "HTTP/1.1 " + std::to_string(httpStatus_) + "\n";
  for (const auto& [name, values] : httpHeaders_) {
    out += name;
    out += ": ";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ';';
      out += values[i];
    }
    out += '\n';
  }
  out += '\n';
  out += httpContent_;
  out += '\n';
  return out;
}

base::Result<void> Unmarshal(VyqResponse& response, HttpResponse reply,
                             std::string_view acceptFormat) {
  auto parsed = response.parseFromHttpResponse(std::move(reply));
  if (!parsed) return parsed;
  if (!response.IsSuccess()) {
    return base::Fail(
        errors::NewServerError(response.GetHttpStatus(), response.GetHttpContentString(), "")
            .ToError());
  }
  const std::string& body = response.GetHttpContentString();
  if (!response.decodesBody() || body.empty()) return {};
  std::string format = base::AsciiLower(acceptFormat);
  if (format == "json") {
    auto fail = [](base::Error origin) {
      return base::Fail(errors::NewClientError(std::string(errors::kJsonUnmarshalErrorCode),
                                               std::string(errors::kJsonUnmarshalErrorMessage),
                                               std::move(origin)));
    };
    auto value = jsonutil::Parse(body);
    if (!value) return fail(value.error());
    auto decoded = response.decodeJson(*value);
    if (!decoded) return fail(decoded.error());
    return {};
  }
  if (format == "xml") {
    auto root = ParseXml(body);
    if (!root) return base::Fail(root.error());
    return response.decodeXml(*root);
  }
  return {};
}

}  // namespace morvex::sdk::responses
