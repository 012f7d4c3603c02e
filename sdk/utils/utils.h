// Package utils of the cloud API client: the nonce generator, the MD5 digest in base64,
// the two time texts of the signatures, the form encoding of parameter maps, the masking
// of secret values in traces, and the SDK's debug switch. Depends on base and common only.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace morvex::sdk::utils {

using UUID = std::array<unsigned char, 16>;

// 16 bytes: the first half of the MD5 digest of 16 secure random bytes followed by 16
// RandStringBytes letters, with the high nibble of byte 6 set to 2 and the top two bits of
// byte 8 to binary 10. Fails only when the secure random source does.
base::Result<UUID> NewUUID();

// NewUUID as 32 lower-case hexadecimal digits without separators.
base::Result<std::string> GetUUID();

// n letters drawn uniformly from "a".."z" and "A".."Z" with the process-wide ordinary
// pseudo-random generator, seeded at random once; safe from any thread.
std::string RandStringBytes(std::size_t n);

// The MD5 digest of data in padded standard base64 (24 characters).
std::string GetMD5Base64(std::string_view data);

// t in UTC as YYYY-MM-DDTHH:MM:SSZ (whole seconds).
std::string GetTimeInFormatISO8601(std::chrono::system_clock::time_point t);
std::string GetTimeInFormatISO8601();

// t as the HTTP date of RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT", English names whatever
// the locale.
std::string GetTimeInFormatRFC2616(std::chrono::system_clock::time_point t);
std::string GetTimeInFormatRFC2616();

// The form encoding of a map: entries in ascending byte order of key, each as the escaped
// key, "=" and the escaped value, joined with "&"; "" for an empty map. Escaping is the
// query-component form of util::QueryEscape (a blank becomes "+").
std::string GetUrlFormedMap(const std::map<std::string, std::string>& params);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// are false; any other text (the empty one too) is the error
// `parsing "<text>": invalid syntax`.
base::Result<bool> ParseBool(std::string_view text);

// What stands in a trace for a secret value.
inline constexpr std::string_view kMask = "******";

// Whether a query parameter (exact name) or a header (name in any case) carries a secret:
// the parameters SecurityToken, BearerToken and Signature; the headers Authorization,
// x-vyq-security-token and x-vyq-bearer-token.
bool IsSecretParam(std::string_view name);
bool IsSecretHeader(std::string_view name);

// Whether an operation (its action name) sends or returns secret values: its name holds
// "Secret".
bool IsSecretAction(std::string_view action);

// text with the value of every secret parameter or header replaced by kMask, wherever it
// stands as "name=value" (up to "&"), percent-encoded as in a string to sign
// ("name%3Dvalue", up to "%26") or as a header line ("name:value", up to the line end).
// The parameter "Value" is secret too when the text's "Action" parameter names a secret
// operation (IsSecretAction). A name counts only at the start of the text or after "&",
// "?", "%26" or a line end.
std::string MaskSecrets(std::string_view text);

// A printer of trace lines: when on, formats its arguments and writes the text and a line
// end to standard output; when off, does nothing.
class DebugPrinter {
 public:
  explicit DebugPrinter(bool on) : on_(on) {}
  bool On() const { return on_; }

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (!on_) return;
    Write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  static void Write(const std::string& line);
  bool on_;
};

// A printer that is on when the environment variable DEBUG, split at ",", has an item
// equal to flag exactly (nothing trimmed).
DebugPrinter Init(std::string_view flag);

// The SDK's one printer, Init("sdk"), made when the program starts: later changes of DEBUG
// have no effect.
const DebugPrinter& Debug();

}  // namespace morvex::sdk::utils
