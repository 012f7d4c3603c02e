// "morvex-service data-encryption" as a child process: against the real agent's key store
// (testing/agentrun, needs root), against no agent, and against a scripted crypt service on
// the central socket of the test's TMPDIR.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/agrpc.grpc.pb.h"
#include "testing/agentrun/agentrun.h"
#include "testing/process/run_program.h"

namespace morvex::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Outcome = testing_process::Outcome;

constexpr const char* kPemPattern =
    "-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/=]{1,64}\n)+-----END PUBLIC KEY-----\n";

const std::string kPositive = "Invalid param, `timeout` needs to be a positive integer.\n";

// A case of the table: the arguments after "data-encryption", and what must come back.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

std::string Repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

std::string LogOf(const fs::path& dir) {
  return agentrun::ReadAll(dir / "log" / "morvex_pellon_main.log");
}

// The subcommand of `exe` with its log in logDir and TMPDIR tmp.
Outcome RunSubcommand(const fs::path& exe, const fs::path& logDir, const fs::path& tmp,
                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-L", logDir.string(), "data-encryption"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_process::RunProgram(exe.string(), argv,
                                     {"TMPDIR=" + tmp.string(), "PATH=/usr/bin:/bin"});
}

class DataEncryptionE2ETest : public agentrun::AgentTest {
 protected:
  Outcome Run(const std::vector<std::string>& args) const {
    return RunSubcommand(Exe(), CliDir(), root_ / "tmp", args);
  }
  fs::path CliDir() const { return root_ / "cli"; }
  std::string CliLog() const { return LogOf(CliDir()); }

  void StartAndWait() {
    agent_ = StartAgent();
    const std::string central = (root_ / "tmp" / "morvex_pellon_service.sock").string();
    ASSERT_TRUE(agentrun::WaitUntil([&] {
      struct stat st {};
      return ::lstat(central.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << Log();
  }
  void Expect(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      Outcome o = Run(c.args);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.status, c.status);
    }
  }

  std::unique_ptr<agentrun::Agent> agent_;
};

TEST_F(DataEncryptionE2ETest, CommandLinesAgainstTheAgent) {
  StartAndWait();
  // An empty store.
  Expect({
      {{"--get-keypair"}, "Id  CreateTime  RemainingTime  \n\n", "", 0},
      {{"--get-keypair", "--json"}, "[]\n", "", 0},
  });

  Outcome k1 = Run({"--create-keypair", "--keypair-id", "k1", "--timeout", "600"});
  EXPECT_EQ(k1.status, 0);
  EXPECT_EQ(k1.err, "");
  EXPECT_THAT(k1.out, MatchesRegex(std::string("k1\n") + kPemPattern));
  const std::string pem = k1.out.substr(3);

  Outcome k2 = Run({"--create-keypair", "-i", "k2", "--timeout", "3000", "--json"});
  EXPECT_EQ(k2.status, 0);
  ASSERT_EQ(k2.out.back(), '\n');
  nlohmann::json k2Json = nlohmann::json::parse(k2.out);
  EXPECT_EQ(k2.out.substr(0, 10), "{\n\t\"id\": \"");
  EXPECT_EQ(k2Json["id"], "k2");
  EXPECT_EQ(k2Json["expiredTimestamp"].get<int64_t>() - k2Json["createdTimestamp"].get<int64_t>(),
            3000);
  EXPECT_THAT(k2Json["publicKey"].get<std::string>(), MatchesRegex(kPemPattern));

  // One key looked up by id, as JSON.
  Outcome k2Again = Run({"--get-keypair", "--keypair-id", "k2", "--json"});
  EXPECT_EQ(k2Again.status, 0) << k2Again.err;
  EXPECT_EQ(nlohmann::json::parse(k2Again.out, nullptr, false), k2Json) << k2Again.out;

  // The store chooses an id when none is given; the lifetime is 60 s by default. The key is
  // removed by the very next run, well within its minute also on a slow machine.
  Outcome chosen = Run({"--create-keypair", "--json"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  nlohmann::json chosenInfo = nlohmann::json::parse(chosen.out, nullptr, false);
  ASSERT_TRUE(chosenInfo.is_object()) << chosen.out;
  const std::string chosenId = chosenInfo.value("id", "");
  ASSERT_THAT(chosenId, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(chosenInfo["publicKey"].get<std::string>(), MatchesRegex(kPemPattern));
  EXPECT_EQ(
      chosenInfo["expiredTimestamp"].get<int64_t>() - chosenInfo["createdTimestamp"].get<int64_t>(),
      60);
  Expect({{{"--remove-keypair", "--keypair-id", chosenId},
           "Key pair [" + chosenId + "] has been removed\n",
           "",
           0}});

  const std::string plain190 = Repeat("é", 95);
  const std::string plain191 = "a" + plain190;
  Expect({
      {{"--create-keypair", "--keypair-id", "k1"},
       "",
       "Generate key pair failed:  Key id is duplicated\n",
       112},
      {{"--get-keypair", "--keypair-id", "k1"}, "k1\n" + pem + "\n", "", 0},
      {{"--remove-keypair", "--keypair-id", "nope"},
       "",
       "Remove key pair failed:  Key id not exist\n",
       111},
      {{"--get-secret", "--param-name", "nope"},
       "",
       "Get secret param value failed:  Secret param not exist\n",
       113},
      {{"--get-keypair", "--keypair-id", "nope"},
       "",
       "CheckKey with keyPairId[nope] failed: Key id not exist\n",
       111},
      {{"--encrypt", "--keypair-id", "k1", "--text", plain191},
       "",
       "Max length of data to encrypt is 190 bytes, but real length is 191",
       1},
      {{"--encrypt", "--keypair-id", "k1", "--text", "caf\xe9"},
       "",
       "Encrypt data with key pair[k1] failed: plainText is not valid UTF-8\n",
       1},
      {{"--encrypt", "--keypair-id", "nope", "--text", "x"},
       "",
       "Encrypt data with key pair[nope] failed: Key id not exist\n",
       111},
      {{"--decrypt", "--keypair-id", "k1", "--text", "not base64!"},
       "",
       "Decrypt data with key pair[k1] failed: illegal base64 data at input byte 3\n",
       1},
      {{"--get-keypair", "--timeout", "0"}, "", kPositive, 1},
      {{"--get-keypair", "--timeout", "-5"}, "", kPositive, 1},
      {{"--get-keypair", "--timeout", "abc"}, "", kPositive, 1},
      {{"--create-keypair", "--keypair-id", "k9", "--timeout", "2147483648"}, "", kPositive, 1},
      {{"--get-keypair", "--keypair-id", Repeat("i", 33)},
       "",
       "Invalid param, length of `keypair-id` needs less than or equal to 32.\n",
       1},
      {{"--get-keypair", "--param-name", Repeat("n", 33)},
       "",
       "Invalid param, length of `param-name` needs less than or equal to 32.\n",
       1},
      // The checks hold for every action, and with none.
      {{"--timeout", "abc"}, "", kPositive, 1},
      {{}, "", "", 0},
      {{"--json", "--keypair-id", "k1"}, "", "", 0},
      {{"--remove-keypair"}, "", "Params `keypair-id` can not be empty.\n", 1},
      {{"--create-secret", "--keypair-id", "k1", "--text", "x"},
       "",
       "Params `keypair-id` and `text` and `param-name` can not be empty.\n",
       1},
      {{"--get-secret"}, "", "Params `param-name` can not be empty.\n", 1},
      {{"--encrypt", "--text", "x"}, "", "Params `keypair-id` and `text` can not be empty.\n", 1},
      {{"--decrypt", "-i", "k1"}, "", "Params `keypair-id` and `text` can not be empty.\n", 1},
      {{"--sign", "-i", "k1"}, "", "Params `keypair-id` and `text` can not be empty.\n", 1},
      {{"--verify-sign", "-i", "k1", "--text", "x"},
       "",
       "Params `keypair-id`, `text` and `signature` can not be empty.\n",
       1},
  });
  // 33 bytes in 11 characters counts as 33.
  Expect({{{"--get-keypair", "--keypair-id", Repeat("€", 11)},
           "",
           "Invalid param, length of `keypair-id` needs less than or equal to 32.\n",
           1}});

  // 190 bytes of two-byte characters pass, and come back unchanged.
  Outcome cipher = Run({"--encrypt", "--keypair-id", "k1", "--text", plain190});
  EXPECT_EQ(cipher.status, 0) << cipher.err;
  EXPECT_THAT(cipher.out, MatchesRegex("[A-Za-z0-9+/]{342}=="));
  Outcome plain = Run({"--decrypt", "--keypair-id", "k1", "--text", cipher.out});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, plain190);
  // Encrypt comes first.
  Outcome both = Run({"--decrypt", "--encrypt", "--keypair-id", "k1", "--text", "hello"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_THAT(both.out, MatchesRegex("[A-Za-z0-9+/]{342}=="));

  Outcome sig = Run({"--sign", "--keypair-id", "k1", "--text", "signed text"});
  EXPECT_EQ(sig.status, 0) << sig.err;
  ASSERT_THAT(sig.out, MatchesRegex("[A-Za-z0-9+/]{342}==\n"));
  const std::string signature = sig.out.substr(0, sig.out.size() - 1);
  Expect({
      {{"--verify-sign", "-i", "k1", "--text", "signed text", "--signature", signature},
       "valid\n",
       "",
       0},
      {{"--verify-sign", "-i", "k1", "--text", "signed text!", "--signature", signature},
       "invalid\n",
       "",
       1},
      {{"--verify-sign", "-i", "nope", "--text", "signed text", "--signature", signature},
       "",
       "Verify signature with key pair[nope] failed: Key id not exist\n",
       111},
  });

  // The listing: both keys, soonest expiry first.
  Outcome list = Run({"--get-keypair", "--json"});
  EXPECT_EQ(list.status, 0);
  nlohmann::json keys = nlohmann::json::parse(list.out);
  ASSERT_EQ(keys.size(), 2u) << list.out;
  EXPECT_EQ(keys[0]["id"], "k1");
  EXPECT_EQ(keys[1]["id"], "k2");
  EXPECT_EQ(list.out.substr(0, 5), "[\n\t{\n");
  Outcome table = Run({"--get-keypair"});
  EXPECT_EQ(table.status, 0);
  EXPECT_THAT(table.out, MatchesRegex("Id  CreateTime  RemainingTime  \n"
                                      "k1  [0-9]{10}  [0-9]{3} {12}\n"
                                      "k2  [0-9]{10}  [0-9]{4} {11}\n\n"));

  // The log holds the client's lines, tagged, and none of the texts of the run.
  const std::string log = CliLog();
  for (const char* line : {
           "level=info msg=\"GenRsaKeyPair success, keyPairId[k1]: \"",
           "level=error msg=\"GenRsaKeyPair failed, keyPairId[k1], StatusCode[112], errMsg[Key id "
           "is duplicated]: \"",
           "level=error msg=\"RmRsaKeyPair failed, keyPairId[nope], StatusCode[111], errMsg[Key id "
           "not exist]: \"",
           "level=info msg=\"EncryptText success, keyPairId[k1]: \"",
           "level=info msg=\"DecryptText success, keyPairId[k1]: \"",
           "level=info msg=\"SignData success, keyPaidId[k1], plainText[signed text]\"",
           "level=info msg=\"VerifySignature success, keyPaidId[k1], plainText[signed text], "
           "signature[",
           "level=info msg=\"CheckKey success, keyPairId[]: \"",
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_THAT(log, HasSubstr("SubCmd=data-encryption"));
  EXPECT_THAT(log, Not(HasSubstr(plain190)));
  EXPECT_THAT(log, Not(HasSubstr(cipher.out)));
  EXPECT_THAT(log, Not(HasSubstr("logger=protobuf")));
}

// The bytes of `input` through an openssl command.
std::string OpenSsl(const std::vector<std::string>& args, const std::string& input) {
  Outcome o = testing_process::RunProgram("/usr/bin/openssl", args, {"PATH=/usr/bin:/bin"}, input);
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

std::string Base64(const std::string& bytes) { return OpenSsl({"base64", "-A"}, bytes); }

TEST_F(DataEncryptionE2ETest, SecretsRoundTripThroughTheOpensslTool) {
  StartAndWait();
  Outcome key = Run({"--create-keypair", "--keypair-id", "rt", "--timeout", "600"});
  ASSERT_EQ(key.status, 0) << key.err;
  const fs::path pem = root_ / "rt.pem";
  std::ofstream(pem) << key.out.substr(3);
  const std::vector<std::string> oaep = {"pkeyutl",
                                         "-encrypt",
                                         "-pubin",
                                         "-inkey",
                                         pem.string(),
                                         "-pkeyopt",
                                         "rsa_padding_mode:oaep",
                                         "-pkeyopt",
                                         "rsa_oaep_md:sha256",
                                         "-pkeyopt",
                                         "rsa_mgf1_md:sha256"};

  const std::string value = "the plain secret";
  const std::string rsaCipher = Base64(OpenSsl(oaep, value));
  Outcome created = Run({"--create-secret", "-i", "rt", "--text", rsaCipher, "--param-name",
                         "p-rsa", "--timeout", "300"});
  ASSERT_EQ(created.status, 0) << created.err;
  nlohmann::json info = nlohmann::json::parse(created.out);
  EXPECT_EQ(created.out.substr(0, 17), "{\n\t\"SecretName\": ");
  EXPECT_EQ(info["SecretName"], "p-rsa");
  EXPECT_EQ(info["ExpiredTimestamp"].get<int64_t>() - info["CreatedTimestamp"].get<int64_t>(), 300);

  // A longer value under an AES key that travels RSA-encrypted.
  const std::string longValue = Repeat("a long secret value, ", 20);
  const std::string aesKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string ivHex = "0f0e0d0c0b0a09080706050403020100";
  std::string aesKey;
  std::string iv;
  for (size_t i = 0; i < aesKeyHex.size(); i += 2)
    aesKey += char(std::stoi(aesKeyHex.substr(i, 2), nullptr, 16));
  for (size_t i = 0; i < ivHex.size(); i += 2)
    iv += char(std::stoi(ivHex.substr(i, 2), nullptr, 16));
  const std::string aesCipher =
      Base64(iv + OpenSsl({"enc", "-aes-256-cbc", "-K", aesKeyHex, "-iv", ivHex}, longValue));
  const std::string wrappedKey = Base64(OpenSsl(oaep, aesKey));
  Outcome aes = Run({"--create-secret", "-i", "rt", "--text", aesCipher, "--param-name", "p-aes",
                     "--aes-secured", wrappedKey});
  ASSERT_EQ(aes.status, 0) << aes.err;

  // p-aes lives the default minute: it is read first, by the very next run.
  Expect({
      {{"--get-secret", "--param-name", "p-aes"}, longValue + "\n", "", 0},
      {{"--get-secret", "--param-name", "p-rsa"}, value + "\n", "", 0},
  });
  Outcome json = Run({"--get-secret", "--param-name", "p-rsa", "--json"});
  EXPECT_EQ(json.status, 0);
  nlohmann::json valueInfo = nlohmann::json::parse(json.out);
  EXPECT_EQ(json.out.substr(0, 17), "{\n\t\"SecretName\": ");
  EXPECT_EQ(valueInfo["SecretValue"], value);
  EXPECT_EQ(json.out.find("\"SecretValue\"") < json.out.find("\"CreatedTimestamp\""), true);

  const std::string log = CliLog();
  EXPECT_THAT(log, HasSubstr("CreateSecretParam success, keyPairId[rt], secretName[p-aes]"));
  EXPECT_THAT(log, HasSubstr("GetSecretParamValue success, secretName[p-rsa]"));
  EXPECT_THAT(log, Not(HasSubstr(value)));
  EXPECT_THAT(log, Not(HasSubstr("a long secret value")));
}

// A directory of the test's own as TMPDIR, and the subcommand's log directory.
class DataEncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dataencryption_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Outcome Run(const std::vector<std::string>& args) const {
    return RunSubcommand(MORVEX_SERVICE_PATH, dir_ / "cli", dir_, args);
  }

  fs::path dir_;
  std::shared_ptr<messagebus::server::Server> server_;
};

TEST_F(DataEncryptionTest, WithoutAnAgentEveryActionFailsAfterTheConnectLimit) {
  const std::string err = " context deadline exceeded\n";
  const std::vector<Case> cases = {
      {{"--create-keypair"}, "", "Generate key pair failed: " + err, 1},
      {{"--remove-keypair", "-i", "k"}, "", "Remove key pair failed: " + err, 1},
      {{"--create-secret", "-i", "k", "-T", "eA==", "-n", "p"},
       "",
       "Create secret param failed: " + err,
       1},
      {{"--get-secret", "-n", "p"}, "", "Get secret param value failed: " + err, 1},
      {{"--encrypt", "-i", "k", "-T", "x"}, "", "Encrypt data with key pair[k] failed:" + err, 1},
      {{"--decrypt", "-i", "k", "-T", "eA=="},
       "",
       "Decrypt data with key pair[k] failed:" + err,
       1},
      {{"--get-keypair"}, "", "CheckKey with keyPairId[] failed:" + err, 1},
      {{"--sign", "-i", "k", "-T", "x"}, "", "Sign data with key pair[k] failed:" + err, 1},
      {{"--verify-sign", "-i", "k", "-T", "x", "--signature", "eA=="},
       "",
       "Verify signature with key pair[k] failed:" + err,
       1},
  };
  // All at once: each waits out its own connect limit.
  std::vector<std::future<std::pair<Outcome, std::chrono::steady_clock::duration>>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [this, args = c.args] {
      auto start = std::chrono::steady_clock::now();
      Outcome o = Run(args);
      return std::pair{o, std::chrono::steady_clock::now() - start};
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(cases[i].args));
    auto [o, took] = runs[i].get();
    EXPECT_EQ(o.out, cases[i].out);
    EXPECT_EQ(o.err, cases[i].err);
    EXPECT_EQ(o.status, cases[i].status);
    EXPECT_GE(took, 4500ms);
  }
  const std::string log = LogOf(dir_ / "cli");
  size_t created = 0;
  for (size_t pos = log.find("Create client failed: context deadline exceeded");
       pos != std::string::npos;
       pos = log.find("Create client failed: context deadline exceeded", pos + 1)) {
    ++created;
  }
  EXPECT_EQ(created, 9u) << log;
  EXPECT_THAT(log, HasSubstr("level=error msg=\"Failed to dial again\""));
}

// Answers every call with a scripted status and a scripted key list.
class ScriptedService final : public ::protos::PellonAgent::Service {
 public:
  int statusCode = 0;
  std::vector<::protos::KeyInfo> keys;

  grpc::Status RmRsaKeyPair(grpc::ServerContext*, const ::protos::RemoveRsaKeyPairReq*,
                            ::protos::RemoveRsaKeyPairResp* resp) override {
    resp->mutable_status()->set_statuscode(statusCode);
    resp->mutable_status()->set_errmessage("scripted refusal");
    return grpc::Status::OK;
  }
  grpc::Status CheckKey(grpc::ServerContext*, const ::protos::CheckKeyReq*,
                        ::protos::CheckKeyResp* resp) override {
    resp->mutable_status()->set_statuscode(statusCode);
    for (const auto& k : keys) *resp->add_keyinfos() = k;
    return grpc::Status::OK;
  }
};

TEST_F(DataEncryptionTest, AgainstAScriptedService) {
  auto service = std::make_shared<ScriptedService>();
  auto served = messagebus::server::ListenAndServe(
      log::GetLogger(), "unix", (dir_ / "morvex_pellon_service.sock").string(), nullptr,
      {[service](messagebus::server::Registry& r) { r.Add(service); }});
  ASSERT_TRUE(served) << served.error().Message();
  server_ = *served;

  // A refusal's code is the status unless it is no failure status.
  for (auto [code, status] : {std::pair{256, 1}, {-1, 1}, {113, 113}, {255, 255}}) {
    SCOPED_TRACE(code);
    service->statusCode = code;
    Outcome o = Run({"--remove-keypair", "-i", "k"});
    EXPECT_EQ(o.err, "Remove key pair failed:  scripted refusal\n");
    EXPECT_EQ(o.status, status);
  }

  // Status 0 without the key asked for.
  service->statusCode = 0;
  Outcome none = Run({"--get-keypair", "-i", "k"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "CheckKey with keyPairId[k] failed: CheckKey reply for keyPairId[k] holds "
            "no key\n");
  EXPECT_EQ(none.status, 1);

  // The table: a key expiring now and one expired get no row; widths count characters.
  const int64_t now = std::time(nullptr);
  auto key = [](const std::string& id, int64_t created, int64_t expired) {
    ::protos::KeyInfo k;
    k.set_keypairid(id);
    k.set_createdtimestamp(created);
    k.set_expiredtimestamp(expired);
    return k;
  };
  service->keys = {key("now", 1, now), key("old", 1, now - 100),
                   key("ключ", 1700000000, now + 100000)};
  Outcome table = Run({"--get-keypair"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, MatchesRegex("Id    CreateTime  RemainingTime  \n"
                                      "ключ  1700000000  (99[0-9]{3}|100000) *\n\n"));
}

}  // namespace
}  // namespace morvex::agent
