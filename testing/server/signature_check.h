// Checks of a signed cloud API request as the fake server read it. They rebuild the string
// to sign from the received bytes by the signing rules themselves (never with the client's
// own code), so a client that encodes, orders or signs differently from what a gateway
// expects fails them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/server/fake_server.h"

namespace morvex::server {

// The parameters of a form-encoded text ("a=1&b=x+y"), in the order written, keys and
// values decoded ("+" is a blank, "%XX" a byte). A key without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view text);

// RFC 3986 percent-encoding: ASCII letters, digits, "-", "_", "." and "~" stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);

// What is wrong with the order of the query's keys as sent (they must ascend in byte
// order, "Signature" among them, each key once), or "" when nothing is.
std::string QueryKeyOrderError(const RecordedRequest& request);

// The RPC string to sign of the request: the method, "&%2F&", and the percent-encoding of
// the canonical query (every query and form parameter but "Signature", a form parameter
// replacing a query parameter of its name, keys in ascending byte order, each key and value
// percent-encoded, "=" between them and "&" between parameters).
std::string RpcStringToSign(const RecordedRequest& request);

// The value of the request's "Signature" query parameter, decoded; "" when it has none.
std::string RpcSignature(const RecordedRequest& request);

// "" when the RPC request's keys are in order (QueryKeyOrderError) and its signature is
// HMAC-SHA1 keyed with accessKeySecret + "&" over its string to sign, in base64; else what
// is wrong.
std::string CheckRpcRequest(const RecordedRequest& request, std::string_view accessKeySecret);

// The ROA string to sign of the request: the method and a line feed; the values of
// "Accept", "Content-MD5", "Content-Type" and "Date" that are present and not empty, each
// with a line feed; every "x-vyq-" header in ascending byte order of name as name, ":",
// value and a line feed; then the decoded path and, when there is a query, "?" and its
// decoded parameters in ascending byte order of key, each the key, then "=" and the value
// when the value is not empty, joined with "&".
std::string RoaStringToSign(const RecordedRequest& request);

// "" when the ROA request's "Authorization" is "vyq <accessKeyId>:<signature>" with the
// HMAC-SHA1 keyed with accessKeySecret over its string to sign, in base64, and its
// "Content-MD5" is that of its body; else what is wrong.
std::string CheckRoaRequest(const RecordedRequest& request, std::string_view accessKeyId,
                            std::string_view accessKeySecret);

}  // namespace morvex::server
