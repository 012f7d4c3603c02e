#include "agent/dataencryptioncmd.h"

#include <fmt/format.h>

#include "agent/rootcmd.h"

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

base::Result<void> runDataEncryptionCmd(cli::Context& /*ctx*/,
                                        const std::vector<std::string>& /*args*/) {
  return base::Fail(
      base::Error("data-encryption: the key store client is not available in this build"));
}

}  // namespace morvex::agent
