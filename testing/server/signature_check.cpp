#include "testing/server/signature_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "base/base64.h"

namespace morvex::server {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte and, in form texts, "+" a blank; a "%" without two hexadecimal
// digits stays as it is.
std::string Decode(std::string_view text, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += plusIsBlank && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string HmacSha1Base64(std::string_view data, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool IsForm(const RecordedRequest& request) {
  return request.HeaderValue("Content-Type").starts_with("application/x-www-form-urlencoded");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.empty()) return out;
  for (size_t start = 0; start <= text.size();) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view pair = text.substr(start, amp - start);
    const size_t eq = pair.find('=');
    out.emplace_back(Decode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), true));
    start = amp + 1;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QueryKeyOrderError(const RecordedRequest& request) {
  const auto params = DecodeForm(request.query);
  for (size_t i = 1; i < params.size(); ++i) {
    if (params[i].first <= params[i - 1].first) {
      return "query key " + params[i].first + " after " + params[i - 1].first;
    }
  }
  return "";
}

std::string RpcStringToSign(const RecordedRequest& request) {
  std::map<std::string, std::string> merged;
  for (auto& [key, value] : DecodeForm(request.query)) merged[key] = value;
  if (IsForm(request)) {
    for (auto& [key, value] : DecodeForm(request.body)) merged[key] = value;
  }
  merged.erase("Signature");
  std::string canonical;
  for (const auto& [key, value] : merged) {
    if (!canonical.empty()) canonical += '&';
    canonical += PercentEncode(key) + "=" + PercentEncode(value);
  }
  return request.method + "&%2F&" + PercentEncode(canonical);
}

std::string RpcSignature(const RecordedRequest& request) {
  for (auto& [key, value] : DecodeForm(request.query)) {
    if (key == "Signature") return value;
  }
  return "";
}

std::string CheckRpcRequest(const RecordedRequest& request, std::string_view accessKeySecret) {
  if (std::string bad = QueryKeyOrderError(request); !bad.empty()) return bad;
  const std::string got = RpcSignature(request);
  if (got.empty()) return "no Signature";
  const std::string want =
      HmacSha1Base64(RpcStringToSign(request), std::string(accessKeySecret) + "&");
  return got == want ? "" : "Signature " + got + " is not " + want;
}

std::string RoaStringToSign(const RecordedRequest& request) {
  std::string out = request.method + "\n";
  for (const char* name : {"Accept", "Content-MD5", "Content-Type", "Date"}) {
    if (std::string value = request.HeaderValue(name); !value.empty()) out += value + "\n";
  }
  std::vector<const Header*> vyq;
  for (const auto& h : request.headers) {
    if (h.name.starts_with("x-vyq-")) vyq.push_back(&h);
  }
  std::sort(vyq.begin(), vyq.end(),
            [](const Header* a, const Header* b) { return a->name < b->name; });
  for (const Header* h : vyq) out += h->name + ":" + h->value + "\n";
  out += Decode(request.path, false);
  auto params = DecodeForm(request.query);
  std::sort(params.begin(), params.end());
  for (size_t i = 0; i < params.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += params[i].first;
    if (!params[i].second.empty()) out += "=" + params[i].second;
  }
  return out;
}

std::string CheckRoaRequest(const RecordedRequest& request, std::string_view accessKeyId,
                            std::string_view accessKeySecret) {
  if (std::string md5 = Md5Base64(request.body); request.HeaderValue("Content-MD5") != md5) {
    return "Content-MD5 " + request.HeaderValue("Content-MD5") + " is not " + md5;
  }
  const std::string want = "vyq " + std::string(accessKeyId) + ":" +
                           HmacSha1Base64(RoaStringToSign(request), accessKeySecret);
  const std::string got = request.HeaderValue("Authorization");
  return got == want ? "" : "Authorization " + got + " is not " + want;
}

}  // namespace morvex::server
