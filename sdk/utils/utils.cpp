#include "sdk/utils/utils.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/base64.h"
#include "base/curl.h"
#include "base/text.h"
#include "common/util/endpoints.h"
#include "common/util/timetool/timetool.h"

namespace morvex::sdk::utils {
namespace {

std::string Md5(std::string_view data) {
  curl::InitTlsOnce();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

std::string RandStringBytes(std::size_t n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string out(n, 'a');
  std::lock_guard lock(mu);
  for (auto& c : out) c = kLetters[pick(gen)];
  return out;
}

base::Result<UUID> NewUUID() {
  curl::InitTlsOnce();
  unsigned char ns[16];
  if (RAND_bytes(ns, sizeof ns) != 1) {
    return base::Fail(base::Error("the secure random source failed"));
  }
  std::string input(reinterpret_cast<const char*>(ns), sizeof ns);
  input += RandStringBytes(16);
  std::string digest = Md5(input);
  UUID u;
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<unsigned char>(digest[i]);
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x20);
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
  return u;
}

base::Result<std::string> GetUUID() {
  auto u = NewUUID();
  if (!u) return base::Fail(u.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : *u) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string GetMD5Base64(std::string_view data) { return base::Base64Encode(Md5(data)); }

std::string GetTimeInFormatISO8601(std::chrono::system_clock::time_point t) {
  return timetool::ApiTimeFormat(t);
}

std::string GetTimeInFormatISO8601() {
  return GetTimeInFormatISO8601(std::chrono::system_clock::now());
}

std::string GetTimeInFormatRFC2616(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                     kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string GetTimeInFormatRFC2616() {
  return GetTimeInFormatRFC2616(std::chrono::system_clock::now());
}

std::string GetUrlFormedMap(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += util::QueryEscape(key);
    out += '=';
    out += util::QueryEscape(value);
  }
  return out;
}

base::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", text));
}

bool IsSecretParam(std::string_view name) {
  return name == "SecurityToken" || name == "BearerToken" || name == "Signature";
}

bool IsSecretHeader(std::string_view name) {
  std::string lower = base::AsciiLower(name);
  return lower == "authorization" || lower == "x-vyq-security-token" ||
         lower == "x-vyq-bearer-token";
}

bool IsSecretAction(std::string_view action) { return action.find("Secret") != std::string::npos; }

namespace {

// Where a name counts: at the start of the text or after "&", "?", "%26" or a line end.
bool AtBoundary(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  char c = text[pos - 1];
  if (c == '&' || c == '?' || c == '\n') return true;
  return pos >= 3 && text.substr(pos - 3, 3) == "%26";
}

// Whether the text's "Action" parameter (plain or percent-encoded) names an operation that
// carries secret values.
bool NamesSecretAction(std::string_view text) {
  for (std::string_view form : {"Action=", "Action%3D"}) {
    for (std::size_t at = text.find(form); at != std::string_view::npos;
         at = text.find(form, at + 1)) {
      if (!AtBoundary(text, at)) continue;
      std::string_view value = text.substr(at + form.size());
      value = value.substr(0, std::min(value.find('&'), value.find("%26")));
      if (IsSecretAction(value)) return true;
    }
  }
  return false;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  struct Form {
    std::string_view name;
    std::string_view sep;
    std::string_view end;
    bool secretActionOnly = false;
  };
  static constexpr Form kForms[] = {
      {"SecurityToken", "=", "&"},       {"BearerToken", "=", "&"},
      {"Signature", "=", "&"},           {"SecurityToken", "%3D", "%26"},
      {"BearerToken", "%3D", "%26"},     {"Signature", "%3D", "%26"},
      {"Authorization", ":", "\n"},      {"x-vyq-security-token", ":", "\n"},
      {"x-vyq-bearer-token", ":", "\n"}, {"Value", "=", "&", true},
      {"Value", "%3D", "%26", true},
  };
  const bool secretAction = NamesSecretAction(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Form* hit = nullptr;
    if (AtBoundary(text, i)) {
      for (const auto& f : kForms) {
        if (f.secretActionOnly && !secretAction) continue;
        std::string_view rest = text.substr(i);
        if (rest.size() >= f.name.size() + f.sep.size() && rest.starts_with(f.name) &&
            rest.substr(f.name.size()).starts_with(f.sep)) {
          hit = &f;
          break;
        }
      }
    }
    if (hit == nullptr) {
      out += text[i++];
      continue;
    }
    std::size_t valueStart = i + hit->name.size() + hit->sep.size();
    std::size_t valueEnd = text.find(hit->end, valueStart);
    if (valueEnd == std::string_view::npos) valueEnd = text.size();
    out += text.substr(i, valueStart - i);
    if (valueEnd > valueStart) out += kMask;
    i = valueEnd;
  }
  return out;
}

void DebugPrinter::Write(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

DebugPrinter Init(std::string_view flag) {
  const char* env = std::getenv("DEBUG");
  if (env == nullptr) return DebugPrinter(false);
  std::string_view items(env);
  while (true) {
    auto comma = items.find(',');
    if (items.substr(0, comma) == flag) return DebugPrinter(true);
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return DebugPrinter(false);
}

const DebugPrinter& Debug() {
  static const DebugPrinter printer = Init("sdk");
  return printer;
}

namespace {
// Reads DEBUG while the program starts, before main and its threads run.
[[maybe_unused]] const bool kDebugRead = (Debug(), true);
}  // namespace

}  // namespace morvex::sdk::utils
