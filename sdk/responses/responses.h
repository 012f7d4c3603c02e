// Package responses of the cloud API client: reply records filled from an HTTP reply,
// or the server error of a reply outside 200 to 299. Depends on base, common (the HTTP
// reply of common/requester, jsonutil) and sdk/errors.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/requester/transport.h"
#include "sdk/responses/json_reader.h"
#include "sdk/responses/xml_reader.h"

namespace morvex::sdk::responses {

using HttpResponse = requester::HTTPResponse;
// Header name (as the HTTP layer gives it) to its values.
using Headers = std::map<std::string, std::vector<std::string>>;

class VyqResponse {
 public:
  virtual ~VyqResponse() = default;
  // The body, as bytes and as text (the same bytes).
  virtual const std::string& GetHttpContentBytes() const = 0;
  virtual const std::string& GetHttpContentString() const = 0;
  virtual const Headers& GetHttpHeaders() const = 0;
  virtual int GetHttpStatus() const = 0;
  // The reply the record was filled from, its body moved into the record.
  virtual const std::optional<HttpResponse>& GetOriginHttpResponse() const = 0;
  // Status from 200 to 299.
  virtual bool IsSuccess() const = 0;
  // Takes the status, headers and body of reply; a body that did not arrive whole is
  // its error, and the record stays empty.
  virtual base::Result<void> parseFromHttpResponse(HttpResponse reply) = 0;

  // Whether the body is decoded into the record, and the decoders; a reply record with
  // typed fields (TypedResponse) has them, a common reply does not.
  virtual bool decodesBody() const { return false; }
  virtual base::Result<void> decodeJson(const jsonutil::Value&) { return {}; }
  virtual base::Result<void> decodeXml(const XmlNode&) { return {}; }
};

class BaseResponse : public VyqResponse {
 public:
  const std::string& GetHttpContentBytes() const override { return httpContent_; }
  const std::string& GetHttpContentString() const override { return httpContent_; }
  const Headers& GetHttpHeaders() const override { return httpHeaders_; }
  int GetHttpStatus() const override { return httpStatus_; }
  const std::optional<HttpResponse>& GetOriginHttpResponse() const override {
    return originHttpResponse_;
  }
  bool IsSuccess() const override { return httpStatus_ >= 200 && httpStatus_ <= 299; }
  base::Result<void> parseFromHttpResponse(HttpResponse reply) override;

  // "HTTP/1.1 <status>", then a line "name: v1;v2" per header, an empty line, the body
  // and a line end.
  std::string String() const;

 private:
  int httpStatus_ = 0;
  Headers httpHeaders_;
  std::string httpContent_;
  std::optional<HttpResponse> originHttpResponse_;
};

// The reply of a generic request: its body is never decoded.
class CommonResponse : public BaseResponse {};

// The base of a reply record with typed fields, which it describes with a static
// JsonFields() of jsonutil::Field()s naming the JSON member (and XML element) of each:
//   struct GetParameterResponse : TypedResponse<GetParameterResponse> {
//     std::string RequestId;
//     static auto JsonFields() {
//       return std::make_tuple(jsonutil::Field("RequestId", &GetParameterResponse::RequestId));
//     }
//   };
template <typename Derived>
class TypedResponse : public BaseResponse {
 public:
  bool decodesBody() const override { return true; }
  base::Result<void> decodeJson(const jsonutil::Value& body) override {
    return DecodeJson(body, static_cast<Derived&>(*this));
  }
  base::Result<void> decodeXml(const XmlNode& root) override {
    return DecodeXml(root, static_cast<Derived&>(*this));
  }
};

// Fills response from reply: a reply outside 200 to 299 gives its server error (as
// errors::NewServerError with no comment); a common reply or an empty body is done; else
// the body is decoded by acceptFormat, compared ignoring case: "JSON" with the tolerant
// reader (failures give "SDK.JsonUnmarshalError" with the reader's error as origin), "XML"
// with the XML reader (its error as it is); any other format decodes nothing.
base::Result<void> Unmarshal(VyqResponse& response, HttpResponse reply,
                             std::string_view acceptFormat);

}  // namespace morvex::sdk::responses
