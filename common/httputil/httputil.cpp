#include "common/httputil/httputil.h"

#include <chrono>

#include "common/httpbase/user_agent.h"

namespace morvex::httputil {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Sets a header, replacing one of the same name where it stands.
void SetHeader(std::vector<requester::HeaderField>& headers, std::string_view name,
               std::string value, bool sensitive) {
  std::string key = CanonicalHeaderKey(name);
  for (auto& h : headers) {
    if (h.name == key) {
      h.value = std::move(value);
      h.sensitive = sensitive;
      return;
    }
  }
  headers.push_back({std::move(key), std::move(value), sensitive});
}

std::vector<requester::HeaderField> BaseHeaders(const requester::HttpHeaders& extra) {
  std::vector<requester::HeaderField> headers;
  SetHeader(headers, "Content-Type", "application/x-www-form-urlencoded", false);
  SetHeader(headers, "User-Agent", httpbase::UserAgentValue(), false);
  for (const auto& [name, value] : extra) SetHeader(headers, name, value, true);
  return headers;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return key;
}

base::Result<requester::HTTPResponse> Request::Send(const std::string& url,
                                                    const std::string& body) const {
  requester::HTTPRequest req;
  req.method = method_;
  req.url = url;
  req.headers = headers_;
  req.body = body;
  req.bodyLimit = bodyLimit_;
  req.timeout = std::chrono::seconds(timeoutSecond_ > 0 ? timeoutSecond_ : 0);
  return transport_->RoundTrip(req);
}

Request NewGetReq(const log::FieldLogger&, std::shared_ptr<requester::HTTPTransport> transport,
                  int timeoutSecond, const requester::HttpHeaders& headers) {
  return Request(std::move(transport), "GET", timeoutSecond, BaseHeaders(headers));
}

Request NewPostReq(const log::FieldLogger&, std::shared_ptr<requester::HTTPTransport> transport,
                   std::string_view contentType, int timeoutSecond,
                   const requester::HttpHeaders& headers) {
  std::vector<requester::HeaderField> fields = BaseHeaders(headers);
  SetHeader(fields, "Content-Type",
            contentType == "text" ? "text/plain; charset=utf-8" : "application/json; charset=utf-8",
            false);
  return Request(std::move(transport), "POST", timeoutSecond, std::move(fields));
}

}  // namespace morvex::httputil
