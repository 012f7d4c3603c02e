#include "agent/dataencryptioncmd.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include "agent/rootcmd.h"
#include "common/apiserver/apiserver.h"
#include "common/flagging/value.h"
#include "common/log/log.h"
#include "common/qzuread/qzuread.h"
#include "interprocess/cryptdata/client/client.h"

namespace morvex::agent {
namespace {

// The second line of the sign and verify-sign texts starts in the description column.
constexpr std::string_view kPssLine =
    "\n                    \tUse PSS signature scheme and sha256 hash algorithm.";
constexpr std::string_view kPssLineZh =
    "\n                    \t使用 PSS 签名方案和 sha256 哈希算法。";

std::string DataEncryptionSample(const std::string& exe) {
  static constexpr std::string_view kLines[] = {
      "data-encryption --create-keypair --keypair-id <keypair-id> --timeout <timeout> [--json]",
      "data-encryption --get-keypair --keypair-id <keypair-id> [--json]",
      "data-encryption --get-keypair [--json]",
      "data-encryption --remove-keypair --keypair-id <keypair-id>",
      "data-encryption --encrypt --keypair-id <keypair-id> --text <plain-text>",
      "data-encryption --decrypt --keypair-id <keypair-id> --text <cipher-text>",
      "data-encryption --create-secret --keypair-id <keypair-id> --text <cipher-text> "
      "--param-name <param-name> --timeout <timeout>",
      "data-encryption --create-secret --keypair-id <keypair-id> --text <cipher-text> "
      "--param-name <param-name> --aes-secured <encrypted-aes-key> --timeout <timeout>",
      "data-encryption --get-secret --param-name <param-name> [--json]",
      "data-encryption --sign --keypair-id <keypair-id> --text <plain-text>",
      "data-encryption --verify-sign --keypair-id <keypair-id> --text <plain-text> "
      "--signature <signature>",
  };
  std::string sample;
  for (std::string_view line : kLines) {
    if (!sample.empty()) sample += "\n  ";
    sample += fmt::format("{} {}", exe, line);
  }
  return sample;
}

namespace crypt = cryptdata::client;

// The longest keypair-id and param-name, and the longest text to encrypt, in bytes.
constexpr size_t kMaxNameBytes = 32;
constexpr size_t kMaxPlainBytes = 190;

// What the command line asks of the key store.
struct Request {
  std::string keyPairId;
  std::string text;
  std::string paramName;
  std::string aesSecured;
  std::string signature;
  bool json = false;
  int64_t timeout = 60;
};

// Ends the process after flushing what was printed.
[[noreturn]] void ExitFlushed(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

// The exit status of a failed operation: its code where that is a failure status.
int FailureStatus(int code) { return code >= 1 && code <= 255 ? code : 1; }

// The action's prefix (it ends in ": "), a blank, the error and a line end on standard error;
// the status for the outcome.
template <typename T>
int Failed(std::string_view prefix, const crypt::Outcome<T>& out) {
  std::cerr << prefix << " " << out.err->Message() << "\n";
  return FailureStatus(out.code);
}

// Standard error for a missing parameter, status 1.
template <typename... Names>
int Missing(fmt::format_string<Names...> format, Names&&... names) {
  std::cerr << fmt::format(format, std::forward<Names>(names)...);
  return 1;
}

// The record as JSON and a line end, or the failure of the action (status 1).
template <typename Record>
int PrintJson(std::string_view failure, const Record& record) {
  auto json = crypt::MarshalIndent(record);
  if (!json) {
    std::cerr << failure << " " << json.error().Message() << "\n";
    return 1;
  }
  std::cout << *json << "\n";
  return 0;
}

int CreateKeyPair(const Request& r) {
  auto out = crypt::GenRsaKeyPair(r.keyPairId, r.timeout);
  constexpr std::string_view kFailed = "Generate key pair failed: ";
  if (out.err) return Failed(kFailed, out);
  if (r.json) return PrintJson(kFailed, out.value);
  std::cout << out.value.Id << "\n" << out.value.PublicKey;
  return 0;
}

int RemoveKeyPair(const Request& r) {
  if (r.keyPairId.empty()) return Missing("Params `{}` can not be empty.\n", "keypair-id");
  auto out = crypt::RmRsaKeyPair(r.keyPairId);
  if (out.err) return Failed("Remove key pair failed: ", out);
  std::cout << fmt::format("Key pair [{}] has been removed\n", r.keyPairId);
  return 0;
}

int CreateSecret(const Request& r) {
  if (r.keyPairId.empty() || r.text.empty() || r.paramName.empty()) {
    return Missing("Params `{}` and `{}` and `{}` can not be empty.\n", "keypair-id", "text",
                   "param-name");
  }
  auto out = crypt::CreateSecretParam(r.keyPairId, r.paramName, r.text, r.aesSecured, r.timeout);
  constexpr std::string_view kFailed = "Create secret param failed: ";
  if (out.err) return Failed(kFailed, out);
  return PrintJson(kFailed, out.value);
}

int GetSecret(const Request& r) {
  if (r.paramName.empty()) return Missing("Params `{}` can not be empty.\n", "param-name");
  auto out = crypt::GetSecretParamValue(r.paramName);
  constexpr std::string_view kFailed = "Get secret param value failed: ";
  if (out.err) return Failed(kFailed, out);
  if (r.json) return PrintJson(kFailed, out.value);
  std::cout << out.value.SecretValue << "\n";
  return 0;
}

// keypair-id and text, which encrypt, decrypt and sign need.
bool MissingIdOrText(const Request& r) {
  if (!r.keyPairId.empty() && !r.text.empty()) return false;
  Missing("Params `{}` and `{}` can not be empty.\n", "keypair-id", "text");
  return true;
}

// "<what> with key pair[<id>] failed: <error>\n", the status for the outcome.
template <typename T>
int FailedWithKey(std::string_view what, const Request& r, const crypt::Outcome<T>& out) {
  std::cerr << fmt::format("{} with key pair[{}] failed: {}\n", what, r.keyPairId, *out.err);
  return FailureStatus(out.code);
}

int Encrypt(const Request& r) {
  if (MissingIdOrText(r)) return 1;
  if (r.text.size() > kMaxPlainBytes) {
    std::cerr << fmt::format("Max length of data to encrypt is {} bytes, but real length is {}",
                             kMaxPlainBytes, r.text.size());
    return 1;
  }
  auto out = crypt::EncryptText(r.keyPairId, r.text);
  if (out.err) return FailedWithKey("Encrypt data", r, out);
  std::cout << out.value;
  return 0;
}

int Decrypt(const Request& r) {
  if (MissingIdOrText(r)) return 1;
  auto out = crypt::DecryptText(r.keyPairId, r.text);
  if (out.err) return FailedWithKey("Decrypt data", r, out);
  std::cout << out.value;
  return 0;
}

int GetKeyPair(const Request& r) {
  auto out = crypt::CheckKey(r.keyPairId, r.json);
  if (out.err) {
    std::cerr << fmt::format("CheckKey with keyPairId[{}] failed: {}\n", r.keyPairId, *out.err);
    return FailureStatus(out.code);
  }
  std::cout << out.value << "\n";
  return 0;
}

int Sign(const Request& r) {
  if (MissingIdOrText(r)) return 1;
  auto out = crypt::SignData(r.keyPairId, r.text);
  if (out.err) return FailedWithKey("Sign data", r, out);
  std::cout << out.value << "\n";
  return 0;
}

int VerifySign(const Request& r) {
  if (r.keyPairId.empty() || r.text.empty() || r.signature.empty()) {
    return Missing("Params `{}`, `{}` and `{}` can not be empty.\n", "keypair-id", "text",
                   "signature");
  }
  auto out = crypt::VerifySignature(r.keyPairId, r.text, r.signature);
  if (out.err) return FailedWithKey("Verify signature", r, out);
  std::cout << (out.value ? "valid\n" : "invalid\n");
  return out.value ? 0 : 1;
}

}  // namespace

const std::vector<std::shared_ptr<cli::Flag>>& dataEncryptionFlags() {
  static const std::vector<std::shared_ptr<cli::Flag>> flags = {
      CallerFlag({.Name = "create-keypair",
                  .Shorthand = 'g',
                  .Short = {"Generate a keypair with RSA-OAEP.", "使用 RSA-OAEP 生成密钥对。"},
                  .Aliases = {"genKeyPair"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "remove-keypair",
                  .Shorthand = 'r',
                  .Short = {"Remove a keypair by keypair-id.", "按 keypair-id 删除密钥对。"},
                  .Aliases = {"rmKeyPair"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "create-secret",
                  .Shorthand = 's',
                  .Short = {"Create a secret param.", "创建加密参数。"},
                  .Aliases = {"createSecret"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "get-secret",
                  .Short = {"Get secret param's value.", "获取加密参数的值。"},
                  .Aliases = {"getSecretValue"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "encrypt",
                  .Shorthand = 'e',
                  .Short = {"Use the keypair specified by keypair-id to encrypt text, and output "
                            "the ciphertext encoded by base64.",
                            "使用 keypair-id 指定的密钥对加密文本，输出 base64 编码的密文。"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "decrypt",
                  .Shorthand = 'd',
                  .Short = {"Decode the ciphertext with base64 and then decrypt it with the "
                            "keypair specified by keypair-id.",
                            "对密文做 base64 解码，再用 keypair-id 指定的密钥对解密。"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "get-keypair",
                  .Shorthand = 'c',
                  .Short = {"Get keypair list or the public key of a specified keypair by "
                            "keypair-id.",
                            "获取密钥对列表，或 keypair-id 指定的密钥对的公钥。"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag(
          {.Name = "sign",
           .Short = {fmt::format("Sign the data using the private key of a specified "
                                 "keypair by keypair-id.{}",
                                 kPssLine),
                     fmt::format("使用 keypair-id 指定的密钥对的私钥对数据签名。{}", kPssLineZh)},
           .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "verify-sign",
                  .Short = {fmt::format("Verify the signature of the data using the public key "
                                        "of a specified keypair by keypair-id.{}",
                                        kPssLine),
                            fmt::format("使用 keypair-id 指定的密钥对的公钥验证数据的签名。{}",
                                        kPssLineZh)},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "keypair-id",
                  .Shorthand = 'i',
                  .Short = {"Id of keypair.", "密钥对的 ID。"},
                  .Aliases = {"keyPairId"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "timeout",
                  .Shorthand = 't',
                  .Short = {"Keypair or secret param will expire after <timeout> seconds, "
                            "default is 60s.",
                            "密钥对或加密参数在 <timeout> 秒后过期，默认为 60 秒。"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "text",
                  .Shorthand = 'T',
                  .Short = {"Text needed to be decrypted or encrypted, the max length of text to "
                            "be encrypted is 190 bytes.",
                            "需要加密或解密的文本，待加密文本最长 190 字节。"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "param-name",
                  .Shorthand = 'n',
                  .Short = {"Name of secret param.", "加密参数的名称。"},
                  .Aliases = {"paramName"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "aes-secured",
                  .Short = {"AES key which be encrypted (Base64 encoded).",
                            "加密后的 AES 密钥（Base64 编码）。"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "signature",
                  .Short = {"Signature (Base64 encoded).", "签名（Base64 编码）。"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "json",
                  .Short = {"Output in JSON format", "以 JSON 格式输出"},
                  .AssignedMode = cli::AssignedSwitch}),
  };
  return flags;
}

cli::Command& dataEncryptionCmd() {
  static cli::Command cmd = [] {
    cli::Command c{
        .Name = "data-encryption",
        .Short = {"Use the RSA-OAEP algorithm to encrypt or decrypt text, the public modulus of "
                  "the secret key is 2048 bit, the hash function used is sha256, and the max "
                  "length of text to be encrypted is 190 bytes.",
                  "使用 RSA-OAEP 算法加密或解密文本，密钥的公共模数为 2048 位，哈希函数为 "
                  "sha256，待加密文本最长 190 字节。"},
        .Usage = "data-encryption [flags]",
        .Sample = DataEncryptionSample(ExecutableBaseName()),
        .Run = runDataEncryptionCmd,
    };
    for (const auto& flag : dataEncryptionFlags()) c.Flags().Add(flag);
    return c;
  }();
  return cmd;
}

base::Result<void> runDataEncryptionCmd(cli::Context& ctx,
                                        const std::vector<std::string>& /*args*/) {
  auto given = [&](std::string_view name) {
    cli::Flag* flag = ctx.Flags().Get(name);
    return flag != nullptr && flag->IsAssigned();
  };
  auto value = [&](std::string_view name) {
    cli::Flag* flag = ctx.Flags().Get(name);
    return flag != nullptr ? flag->GetValue().first : std::string();
  };
  Request r{
      .keyPairId = value("keypair-id"),
      .text = value("text"),
      .paramName = value("param-name"),
      .aesSecured = value("aes-secured"),
      .signature = value("signature"),
      .json = given("json"),
  };

  log::InitLog("morvex_pellon_main.log", value("LogPath"), true);
  log::Logger& logger = log::GetLogger();
  logger.SetErrorCallback([](const base::Error&) {});
  log::Fields common = log::DefaultCommonFields();
  common["SubCmd"] = "data-encryption";
  logger.SetFormatter(log::CustomTextFormatter(std::move(common)));
  if (GetRootModes().RouteLibraryLogs) GetRootModes().RouteLibraryLogs();
  apiserver::SetCheckQzuRegionFunc(qzuread::CheckQzuRegionByRegionID);

  if (given("timeout")) {
    auto timeout = flagging::ParseInt32(value("timeout"));
    if (!timeout || *timeout <= 0) {
      std::cerr << fmt::format("Invalid param, `{}` needs to be a positive integer.\n", "timeout");
      ExitFlushed(1);
    }
    r.timeout = *timeout;
  }
  for (auto [name, text] : {std::pair{"keypair-id", &r.keyPairId}, {"param-name", &r.paramName}}) {
    if (text->size() > kMaxNameBytes) {
      std::cerr << fmt::format("Invalid param, length of `{}` needs less than or equal to {}.\n",
                               name, kMaxNameBytes);
      ExitFlushed(1);
    }
  }

  using Action = int (*)(const Request&);
  static constexpr std::pair<std::string_view, Action> kActions[] = {
      {"create-keypair", CreateKeyPair},
      {"remove-keypair", RemoveKeyPair},
      {"create-secret", CreateSecret},
      {"get-secret", GetSecret},
      {"encrypt", Encrypt},
      {"decrypt", Decrypt},
      {"get-keypair", GetKeyPair},
      {"sign", Sign},
      {"verify-sign", VerifySign},
  };
  int status = 0;
  for (const auto& [name, action] : kActions) {
    if (given(name)) {
      status = action(r);
      break;
    }
  }
  ExitFlushed(status);
}

}  // namespace morvex::agent
