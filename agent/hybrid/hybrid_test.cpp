#include "agent/hybrid/hybrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/apiserver/providers.h"
#include "common/instance/fingerprint.h"
#include "common/instance/identity.h"
#include "common/instance/instance.h"
#include "common/metrics/metrics.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/util/instance_facts.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::hybrid {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kRegisterPath = "/tarsk/api/instance/register";
constexpr const char* kDeregisterPath = "/tarsk/api/instance/deregister";
constexpr const char* kMetricsPath = "/tarsk/api/metrics";
constexpr const char* kActivationCode = "ACTIVATION-CODE-SECRET";

bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LineWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

instance::HwHash Machine() {
  return {{"machine-id", "mid"},
          {"processor-hash", "p"},
          {"memory-hash", "m"},
          {"bios-hash", "b"},
          {"system-hash", "s"},
          {"hostname-info", "h"},
          {"ipaddress-info", "10.0.0.1"},
          {"macaddr-info", "aa:bb"},
          {"disk-info", "d"}};
}

// A fresh process of the agent in a temporary install tree, its server given by the
// environment (MORVEX_PELLON_SERVER_HOST, MORVEX_PELLON_CERT_PATH) and the default providers,
// the metadata service, a "morvex-service" double first on PATH recording its arguments, and
// a fixed hardware hash.
class HybridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hybrid-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "1.0.0.1");
    fs::create_directories(root_ / "bin");
    pathutil::SetExecutablePathForTest((root_ / "1.0.0.1" / "morvex-service").string());
    std::ofstream(root_ / "ca.pem") << server_.CA().CertPem();
    fs::path dbl = root_ / "bin" / "morvex-service";
    std::ofstream(dbl) << "#!/bin/sh\necho \"$@\" >> \"" << (root_ / "restarts").string() << "\"\n";
    fs::permissions(dbl, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    ::setenv(apiserver::kServerHostEnv, server_.HostPort().c_str(), 1);
    ::setenv(apiserver::kCertPathEnv, (root_ / "ca.pem").c_str(), 1);
    md_.ExportAddress();
    md_.SetBody("/latest/meta-data/instance-id", "i-cloud-1");

    log::GetLogger().SetOutput(log_);
    savedHash_ = instance::CurrentHwHash;
    instance::CurrentHwHash = [this] { return base::Result<instance::HwHash>(hash_); };
    instance::SetFingerprintSleepForTest([](std::chrono::seconds) {});
    SetOutputForTest(&out_);
    NewProcess();
    server_.SetReply("POST", kMetricsPath, {200, "{}"});
    server_.SetReply("POST", kRegisterPath, {200, R"({"code":200,"instanceId":"mi-1"})"});
    server_.SetReply("POST", kDeregisterPath, {200, R"({"code":200})"});
  }
  void TearDown() override {
    SetOutputForTest(nullptr);
    instance::CurrentHwHash = savedHash_;
    instance::SetFingerprintSleepForTest({});
    ForgetProcess();
    ::unsetenv(apiserver::kServerHostEnv);
    ::unsetenv(apiserver::kCertPathEnv);
    ::setenv("PATH", oldPath_.c_str(), 1);
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }

  void ForgetProcess() {
    util::ResetInstanceFactsForTest();
    metrics::ResetCommonInfoForTest();
    requester::ResetForTest();
    apiserver::ResetDefaultProvidersForTest();
  }
  // What a new run of the program starts with.
  void NewProcess() {
    ForgetProcess();
    apiserver::InstallDefaultProviders();
    out_.str("");
    server_.ClearRequests();
  }

  bool DoRegister(std::vector<Tag> tags = {{"env", "test"}, {"team", "a=b"}}) {
    return Register("cn-test", kActivationCode, "act-1", "box-1", "vpc", true, tags);
  }
  std::string Hybrid(const std::string& name) const {
    std::ifstream in(root_ / "hybrid" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> HybridEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(root_ / "hybrid")) return names;
    for (const auto& e : fs::directory_iterator(root_ / "hybrid")) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Restarts() const {
    std::ifstream in(root_ / "restarts");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<json> RegisterBodies() const {
    std::vector<json> bodies;
    for (const auto& r : server_.RequestsTo(kRegisterPath)) bodies.push_back(json::parse(r.body));
    return bodies;
  }
  // Metrics events with this id the server got.
  size_t Events(const std::string& eventId) const {
    size_t n = 0;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      auto doc = json::parse(r.body, nullptr, false);
      if (!doc.is_discarded() && doc.value("eventId", "") == eventId) ++n;
    }
    return n;
  }

  fs::path root_;
  std::string oldPath_;
  server::FakeServer server_;
  metadata::FakeMetadataService md_;
  std::shared_ptr<LineWriter> log_ = std::make_shared<LineWriter>();
  std::ostringstream out_;
  instance::HwHash hash_ = Machine();
  instance::HwHashFunc savedHash_;
};

// The public key of a PEM private key, as PEM.
std::string PublicOf(const std::string& priPem) {
  BIO* in = BIO_new_mem_buf(priPem.data(), static_cast<int>(priPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (key == nullptr) return "";
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

TEST_F(HybridTest, RegisterSendsTheMachinesFactsAndStoresTheIdentity) {
  ASSERT_TRUE(DoRegister());
  EXPECT_EQ(out_.str(), "register ok\ninstance id: mi-1\nrestart service\n");

  auto requests = server_.RequestsTo(kRegisterPath);
  ASSERT_THAT(requests, SizeIs(1));
  const auto& req = requests[0];
  EXPECT_EQ(req.HeaderValue("X-Client-Instance-ID"), "i-cloud-1");
  EXPECT_EQ(req.HeaderValue("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(req.HeaderValue("User-Agent"), StartsWith("linux_"));
  // The keys in their order.
  auto body = json::parse(req.body);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(req.body);
  for (const auto& [key, value] : ordered.items()) {
    keys.push_back(key);
  }
  EXPECT_THAT(keys, ElementsAre("activationCode", "machineId", "fingerprint", "regionId",
                                "instanceName", "hostname", "intranetIp", "osVersion", "osType",
                                "agentVersion", "publicKey", "activationId", "tag"));
  EXPECT_THAT(req.body,
              HasSubstr(R"("tag":[{"key":"env","value":"test"},{"key":"team","value":"a=b"}])"));
  EXPECT_EQ(body["activationCode"], kActivationCode);
  EXPECT_EQ(body["regionId"], "cn-test");
  EXPECT_EQ(body["instanceName"], "box-1");
  EXPECT_EQ(body["activationId"], "act-1");
  EXPECT_EQ(body["osType"], "linux");
  EXPECT_THAT(body["agentVersion"].get<std::string>(), MatchesRegex("[0-9]+(\\.[0-9]+){3}"));
  EXPECT_THAT(body["fingerprint"].get<std::string>(), MatchesRegex("001_[0-9a-f]{32}"));
  EXPECT_FALSE(body["intranetIp"].get<std::string>().empty());
  auto machineId = instance::MachineID();
  EXPECT_EQ(body["machineId"], machineId ? *machineId : "");

  // The identity files, owner-only; the key pair is the one whose public half was sent.
  const std::string pri = Hybrid("pri-key");
  EXPECT_THAT(pri, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(Hybrid("pub-key"), Unbase64(body["publicKey"].get<std::string>()));
  EXPECT_THAT(Hybrid("pub-key"), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(PublicOf(pri), Hybrid("pub-key"));
  EXPECT_EQ(Hybrid("instance-id"), "mi-1");
  EXPECT_EQ(Hybrid("region-id"), "cn-test");
  EXPECT_EQ(Hybrid("network-mode"), "vpc");
  EXPECT_EQ(Hybrid("machine-id"), body["fingerprint"]);
  for (const char* name : {"instance-id", "region-id", "pub-key", "pri-key", "network-mode",
                           "machine-id", "hardwareHash"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ / "hybrid" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(Restarts(), "--stop\n--start\n");
  EXPECT_EQ(Events("agent.hybrid.register"), 1u) << "sent before Register returned";

  // Neither the code nor the key reaches the log.
  std::string keyBody = pri.substr(32, 40);
  EXPECT_THAT(log_->Text(), Not(HasSubstr(kActivationCode)));
  EXPECT_THAT(log_->Text(), Not(HasSubstr(keyBody)));
  EXPECT_THAT(log_->Text(), HasSubstr("cn-test act-1 box-1"));
  EXPECT_THAT(log_->Text(),
              HasSubstr("register service url: https://" + server_.HostPort() + kRegisterPath));

  // A second registration is refused before any request.
  NewProcess();
  EXPECT_FALSE(DoRegister());
  EXPECT_EQ(out_.str(), "error, agent already register, deregister first\n");
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(HybridTest, RegistrationFailuresStoreNothingButTheHardwareRecord) {
  struct Case {
    const char* name;
    std::vector<server::Reply> replies;
    std::string out;  // exact, or a prefix when prefix is set
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"error status",
       {{500, R"({"code":500})"}},
       "Register failed:  unexpected HTTP(S) status code 500\n"},
      {"registration disabled",
       {{200, R"({"code":403,"errCode":"fyx_registration_disabled","errMsg":"no"})"}},
       "The FYX instance is forbidden from registering as a managed instance.\n"},
      {"other error code",
       {{200, R"({"code":400,"errCode":"bad_code","errMsg":"nope"})"}},
       "Register failed:  {400  bad_code nope}\n"},
      {"no JSON", {{200, "<html>"}}, "Register failed:  invalid reply", true},
      {"a code of the wrong type",
       {{200, R"({"code":"200","instanceId":"mi-1"})"}},
       "Register failed:  cannot decode",
       true},
      {"duplicate twice",
       {{200, R"({"code":409,"errCode":"fingerprint_duplicate","errMsg":"dup"})"},
        {200, R"({"code":409,"errCode":"fingerprint_duplicate","errMsg":"dup"})"}},
       "Fingerprint is duplicated and needs to be regenerated\n"
       "Register failed:  <nil> {409  fingerprint_duplicate dup}\n"},
      {"duplicate, then an error status",
       {{200, R"({"code":409,"errCode":"fingerprint_duplicate"})"}, {502, ""}},
       "Fingerprint is duplicated and needs to be regenerated\n"
       "Register failed:  unexpected HTTP(S) status code 502 {0   }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewProcess();
    fs::remove_all(root_ / "hybrid");
    fs::remove(root_ / "restarts");
    auto replies = std::make_shared<std::vector<server::Reply>>(c.replies);
    auto next = std::make_shared<std::atomic<size_t>>(0);
    server_.SetHandler("POST", kRegisterPath, [replies, next](const server::RecordedRequest&) {
      size_t i = std::min(next->fetch_add(1), replies->size() - 1);
      return (*replies)[i];
    });
    EXPECT_FALSE(DoRegister());
    if (c.prefix) {
      EXPECT_THAT(out_.str(), StartsWith(c.out));
    } else {
      EXPECT_EQ(out_.str(), c.out);
    }
    EXPECT_THAT(HybridEntries(), ElementsAre("hardwareHash"));
    EXPECT_EQ(Restarts(), "");
    EXPECT_EQ(Events("agent.hybrid.register"), 0u);
    auto bodies = RegisterBodies();
    ASSERT_EQ(bodies.size(), std::min<size_t>(c.replies.size(), 2));
    if (bodies.size() == 2) {
      EXPECT_NE(bodies[0]["fingerprint"], bodies[1]["fingerprint"]) << "regenerated";
      EXPECT_EQ(server_.RequestsTo(kRegisterPath)[1].HeaderValue("X-Client-Instance-ID"),
                "i-cloud-1");
    }
  }
}

TEST_F(HybridTest, ADuplicateFingerprintIsRegeneratedOnce) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_.SetHandler("POST", kRegisterPath, [calls](const server::RecordedRequest&) {
    if (calls->fetch_add(1) == 0) {
      return server::Reply{200, R"({"code":409,"errCode":"fingerprint_duplicate"})"};
    }
    return server::Reply{200, R"({"code":200,"instanceId":"mi-2"})"};
  });
  ASSERT_TRUE(DoRegister());
  EXPECT_EQ(out_.str(),
            "Fingerprint is duplicated and needs to be regenerated\nregister ok\ninstance id: "
            "mi-2\nrestart service\n");
  auto bodies = RegisterBodies();
  ASSERT_THAT(bodies, SizeIs(2));
  EXPECT_EQ(Hybrid("machine-id"), bodies[1]["fingerprint"]);
  EXPECT_EQ(instance::ReadHardwareInfo()->Fingerprint, bodies[1]["fingerprint"]);
}

TEST_F(HybridTest, IdentityFilesThatCannotAllBeWrittenFailTheRegistration) {
  fs::create_directories(root_ / "hybrid" / "network-mode" / "blocked");
  EXPECT_FALSE(DoRegister());
  EXPECT_THAT(out_.str(), StartsWith("Register failed:  write "));
  EXPECT_THAT(out_.str(), HasSubstr("network-mode"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("PRIVATE")));
  EXPECT_FALSE(instance::IsHybrid());
  EXPECT_THAT(HybridEntries(), ElementsAre("hardwareHash", "network-mode"));
  EXPECT_EQ(Restarts(), "");
  EXPECT_EQ(Events("agent.hybrid.register"), 0u);
}

TEST_F(HybridTest, CloudInstanceIdHeader) {
  struct Case {
    std::optional<std::string> metadata;  // none: the service fails
    std::string header;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "unknown"},
      {std::string(33, 'i'), "unknown"},
      {std::string(32, 'i'), std::string(32, 'i')},
      {"i-1\nX-Injected: 1", "unknown"},
      {"i-\t1", "i-\t1"},
  };
  for (const auto& c : cases) {
    NewProcess();
    fs::remove_all(root_ / "hybrid");
    if (c.metadata) {
      md_.SetBody("/latest/meta-data/instance-id", *c.metadata);
    } else {
      md_.Set("/latest/meta-data/instance-id", metadata::Reply{404, ""});
    }
    ASSERT_TRUE(DoRegister({}));
    auto requests = server_.RequestsTo(kRegisterPath);
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].HeaderValue("X-Client-Instance-ID"), c.header);
    EXPECT_FALSE(requests[0].HasHeader("X-Injected"));
    EXPECT_EQ(json::parse(requests[0].body)["tag"], json::array());
  }
  EXPECT_THAT(log_->Text(), HasSubstr("msg=\"invalid fyx instanceId: \""));
}

TEST_F(HybridTest, DeregisterThenRegisterAgainKeepsTheFingerprint) {
  ASSERT_TRUE(DoRegister());
  const std::string fingerprint = Hybrid("machine-id");

  NewProcess();
  fs::remove(root_ / "restarts");
  hash_["disk-info"] = "new disk";  // still the same machine
  ASSERT_TRUE(UnRegister(true));
  EXPECT_EQ(out_.str(), "unregister ok\nrestart service\n");
  EXPECT_EQ(Restarts(), "--stop\n--start\n");
  // The server knows the instance by its signed headers.
  auto requests = server_.RequestsTo(kDeregisterPath);
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].HeaderValue("x-vyq-instance-id"), "mi-1");
  EXPECT_FALSE(requests[0].HeaderValue("x-vyq-signature").empty());
  EXPECT_TRUE(WaitFor([&] { return Events("agent.hybrid.unregister") == 1; }));
  // The identity is gone; the record keeps the fingerprint with the current hash.
  EXPECT_THAT(HybridEntries(), ElementsAre("hardwareHash"));
  auto info = instance::ReadHardwareInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Fingerprint, fingerprint);
  EXPECT_EQ(info->HardwareHash, hash_);

  NewProcess();
  ASSERT_TRUE(DoRegister());
  EXPECT_EQ(RegisterBodies().at(0)["fingerprint"], fingerprint);
}

TEST_F(HybridTest, DeregistrationFailuresKeepTheIdentity) {
  ASSERT_TRUE(DoRegister());
  struct Case {
    const char* name;
    server::Reply reply;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"error status",
       {500, R"({"code":200})"},
       "{\"code\":200}\nunregister failed\n{\"code\":200}\n"},
      {"code other than 200", {200, R"({"code":500})"}, "unregister failed\n{\"code\":500}\n"},
      {"no JSON", {200, "ok"}, "unregister failed\nok\n"},
      {"no code", {200, "{}"}, "unregister failed\n{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewProcess();
    fs::remove(root_ / "restarts");
    server_.SetReply("POST", kDeregisterPath, c.reply);
    EXPECT_FALSE(UnRegister(true));
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_TRUE(instance::IsHybrid());
    EXPECT_EQ(Hybrid("instance-id"), "mi-1");
    EXPECT_EQ(Restarts(), "");
  }

  // The server cannot be reached: an empty line, then the failure and another empty line.
  NewProcess();
  ::setenv(apiserver::kServerHostEnv, "127.0.0.1:1", 1);
  EXPECT_FALSE(UnRegister(true));
  EXPECT_EQ(out_.str(), "\nunregister failed\n\n");
  EXPECT_TRUE(instance::IsHybrid());
}

TEST_F(HybridTest, DeregisteringAnUnregisteredMachineSendsNothing) {
  EXPECT_FALSE(UnRegister(true));
  EXPECT_EQ(out_.str(), "There's no need to unregister it, as it is not a hybrid instance.\n");
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(HybridTest, CheckFingerprintMovesTheFormerFile) {
  fs::create_directories(root_ / "hybrid");
  std::ofstream(root_ / "hybrid" / "fingerprint") << "001_former\n";
  CheckFingerprint();  // not a managed instance: left alone
  EXPECT_TRUE(fs::exists(root_ / "hybrid" / "fingerprint"));

  std::ofstream(root_ / "hybrid" / "instance-id") << "mi-1";
  fs::create_directories(root_ / "hybrid" / "machine-id" / "blocked");
  CheckFingerprint();  // cannot be written: the former file stays for the next start
  EXPECT_TRUE(fs::exists(root_ / "hybrid" / "fingerprint"));
  EXPECT_THAT(log_->Text(), HasSubstr("Save fingerprint[001_former] failed: write "));
  EXPECT_THAT(log_->Text(), HasSubstr("phase=CheckFingerprint"));

  fs::remove_all(root_ / "hybrid" / "machine-id");
  CheckFingerprint();
  EXPECT_EQ(Hybrid("machine-id"), "001_former");
  EXPECT_FALSE(fs::exists(root_ / "hybrid" / "fingerprint"));
  EXPECT_THAT(log_->Text(), HasSubstr("Move fingerprint[001_former] from hybrid/fingerprint to "
                                      "hybrid/machine-id"));
  EXPECT_THAT(log_->Text(),
              HasSubstr("Save fingerprint[001_former] success, delete discard fingerprint file"));
  CheckFingerprint();  // nothing left to move
  EXPECT_EQ(Hybrid("machine-id"), "001_former");
}

TEST(GenRsaKeyTest, Pkcs1PrivateAndPkixPublic2048) {
  std::ostringstream pub;
  std::ostringstream pri;
  ASSERT_TRUE(genRsaKey(pub, pri));
  EXPECT_THAT(pri.str(), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(pri.str(), ::testing::EndsWith("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(pub.str(), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(PublicOf(pri.str()), pub.str());
  const std::string pem = pri.str();
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EVP_PKEY_free(key);

  std::ostringstream pub2;
  std::ostringstream pri2;
  ASSERT_TRUE(genRsaKey(pub2, pri2));
  EXPECT_NE(pri2.str(), pri.str()) << "a fresh key every time";
}

}  // namespace
}  // namespace morvex::hybrid
