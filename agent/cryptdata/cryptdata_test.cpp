#include "agent/cryptdata/cryptdata.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/executil.h"
#include "common/log/log.h"
#include "common/util/http_test_support.h"

namespace morvex::cryptdata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1'700'000'000;

std::string Md5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string Sha256(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// AES-CBC without padding, the IV in front: what a sender builds by hand.
std::string AesCbc(const std::string& key, const std::string& iv, const std::string& plain) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  return iv + out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { log::GetLogger().SetOutput(out_); }
  void TearDown() override { log::GetLogger().SetOutput(nullptr); }

  // Moves the fake clock to kT0 + s (never back).
  void At(int64_t s) {
    const auto target = base::SystemTime(std::chrono::seconds(kT0 + s) + 300ms);
    clock_->Advance(target - clock_->SystemNow());
  }
  KeyInfo Key(const std::string& id, int64_t timeout) {
    auto k = store_.GenRsaKey(id, timeout);
    EXPECT_TRUE(k) << k.error().Message();
    return k ? *k : KeyInfo{};
  }
  // A secret holding value, RSA-wrapped under key id.
  ParamInfo Param(const std::string& id, const std::string& name, int64_t timeout,
                  const std::string& value) {
    auto cipher = store_.EncryptWithRsa(id, value);
    EXPECT_TRUE(cipher);
    auto p = store_.CreateSecretParam(id, name, timeout, cipher ? *cipher : "", "");
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : ParamInfo{};
  }

  std::shared_ptr<util::testsupport::MemoryWriter> out_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(kT0) + 300ms));
  Store store_{clock_};
};

TEST_F(StoreTest, LivenessAtTheExpirySecondAndEitherSide) {
  Key("long", 1'000'000);
  struct Row {
    int64_t at;  // seconds after creation; expiry is at 10
    bool listed, found, keptByClearing;
  };
  const Row rows[] = {{9, true, true, true}, {10, false, true, false}, {11, false, false, false}};
  int64_t base = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    At(base);
    const std::string id = fmt::format("k{}", r.at);
    const std::string name = fmt::format("p{}", r.at);
    Key(id, 10);
    Param("long", name, 10, "v");
    At(base + r.at);
    out_->Clear();
    bool listed = false;
    for (const KeyInfo& k : store_.CheckKeyList()) listed |= k.Id == id;
    EXPECT_EQ(listed, r.listed);
    EXPECT_EQ(store_.CheckKey(id).has_value(), r.found);
    EXPECT_EQ(store_.GetSecretParamValue(name).has_value(), r.found);
    if (!r.found) {
      EXPECT_EQ(out_->Count(fmt::format("KeyPair[{}] has expired for 1 second, so delete it", id)),
                1u);
      EXPECT_EQ(out_->Count(fmt::format("SecretParam[{}] has expired for 1 second", name)), 1u);
    }
    store_.ClearExpired();
    EXPECT_EQ(store_.CheckKey(id).has_value(), r.keptByClearing);
    EXPECT_EQ(store_.GetSecretParamValue(name).has_value(), r.keptByClearing);
    if (r.at == 10) {
      EXPECT_EQ(out_->Count(fmt::format("KeyPair[{}] has expired for 0 second", id)), 1u);
      EXPECT_EQ(out_->Count(fmt::format("SecretParam[{}] has expired for 0 second", name)), 1u);
    }
    base += 20;
  }
  ASSERT_EQ(store_.CheckKeyList().size(), 1u);  // "long" only
}

TEST_F(StoreTest, TimeOutsZeroNegativeAndAtTheLimits) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Row {
    int64_t timeout, expiry;
    bool usable;
  };
  const Row rows[] = {
      {0, kT0, true}, {-5, kT0 - 5, false}, {max, max, true}, {min, kT0 + min, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.timeout);
    out_->Clear();
    KeyInfo k = Key("", r.timeout);
    EXPECT_EQ(k.CreatedTimestamp, kT0);
    EXPECT_EQ(k.ExpiredTimestamp, r.expiry);
    EXPECT_EQ(store_.CheckKey(k.Id).has_value(), r.usable);
    if (!r.usable) {
      EXPECT_TRUE(store_.CheckKey(k.Id).error().Is(ErrKeyIdNotExist()));
      EXPECT_EQ(out_->Count(fmt::format("KeyPair[{}] has expired for {} second", k.Id,
                                        r.timeout == -5 ? int64_t{5} : max)),
                1u);
    }
  }
  // Time-out 0: usable in its second, not listed then, gone with the next pass.
  KeyInfo zero = Key("zero", 0);
  for (const KeyInfo& k : store_.CheckKeyList()) EXPECT_NE(k.Id, "zero");
  store_.ClearExpired();
  EXPECT_FALSE(store_.CheckKey(zero.Id));
}

TEST_F(StoreTest, GeneratedIdPemAndDuplicates) {
  KeyInfo k = Key("", 100);
  EXPECT_EQ(k.Id, Md5Hex(std::to_string(kT0) + k.PublicKey));
  // PEM of a 2048-bit RSA public key with exponent 65537, in lines of 64 characters.
  ASSERT_TRUE(k.PublicKey.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  ASSERT_TRUE(k.PublicKey.ends_with("-----END PUBLIC KEY-----\n"));
  std::istringstream lines(k.PublicKey);
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);) body.push_back(line);
  for (std::size_t i = 1; i + 2 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u) << i;
  BIO* bio = BIO_new_mem_buf(k.PublicKey.data(), static_cast<int>(k.PublicKey.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EVP_PKEY_free(pub);

  // A live id is a duplicate, and the stored key stays; an expired one is replaced.
  auto again = store_.GenRsaKey(k.Id, 100);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKeyIdDuplicated()));
  EXPECT_EQ(ErrToCode(again.error()), 112);
  EXPECT_EQ(store_.CheckKey(k.Id)->PublicKey, k.PublicKey);
  Key("short", 1);
  At(2);
  KeyInfo renewed = Key("short", 1);
  EXPECT_EQ(renewed.CreatedTimestamp, kT0 + 2);
  EXPECT_EQ(out_->Count("KeyPair[short] has expired for 1 second, so delete it"), 1u);
}

TEST_F(StoreTest, EightThreadsWantingOneIdHaveOneWinner) {
  std::atomic<int> won{0}, duplicated{0};
  std::barrier start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto k = store_.GenRsaKey("wanted", 100);
      if (k) ++won;
      if (!k && k.error().Is(ErrKeyIdDuplicated())) ++duplicated;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(duplicated.load(), 7);
}

TEST_F(StoreTest, RsaOaepLimitsAndRoundTrip) {
  Key("k", 100);
  auto ok = store_.EncryptWithRsa("k", std::string(190, 'x'));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 256u);
  EXPECT_EQ(*store_.DecryptWithRsa("k", *ok), std::string(190, 'x'));
  auto tooLong = store_.EncryptWithRsa("k", std::string(191, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(ErrToCode(tooLong.error()), 1);
  EXPECT_NE(tooLong.error().Message().find("too large"), std::string::npos)
      << tooLong.error().Message();
  auto garbage = store_.DecryptWithRsa("k", std::string(256, 'g'));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(ErrToCode(garbage.error()), 1);
  // The failure above left nothing behind in this thread's error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(*store_.DecryptWithRsa("k", *store_.EncryptWithRsa("k", "")), "");
}

TEST_F(StoreTest, AesStep) {
  const std::string key(32, 'K'), iv(16, 'I');
  const std::string block = std::string(12, 'a') + "\x04\x04\x04\x04";
  struct Row {
    const char* name;
    std::string cipher, key;
    bool ok;
    std::string plain;
  };
  const Row rows[] = {
      {"padding removed", AesCbc(key, iv, block), key, true, std::string(12, 'a')},
      {"count 0 removes nothing", AesCbc(key, iv, std::string(15, 'b') + '\0'), key, true,
       std::string(15, 'b') + '\0'},
      {"count of the whole block", AesCbc(key, iv, std::string(16, '\x10')), key, true, ""},
      {"count above the length", AesCbc(key, iv, std::string(15, 'c') + '\x11'), key, false, ""},
      {"128-bit key", AesCbc(std::string(16, 'k'), iv, block), std::string(16, 'k'), true,
       std::string(12, 'a')},
      {"IV only (16 bytes)", iv, key, false, ""},
      {"17 bytes", iv + "x", key, false, ""},
      {"33 bytes", AesCbc(key, iv, block) + "x", key, false, ""},
      {"15 bytes", std::string(15, 'x'), key, false, ""},
      {"15-byte key", AesCbc(key, iv, block), std::string(15, 'k'), false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = DecryptWithAes(r.cipher, r.key);
    ASSERT_EQ(got.has_value(), r.ok) << (got ? "" : got.error().Message());
    if (r.ok) {
      EXPECT_EQ(*got, r.plain);
    }
  }
  EXPECT_TRUE(DecryptWithAes(std::string(15, 'x'), key).error().Is(ErrCipherTextTooShort()));
  EXPECT_EQ(DecryptWithAes(std::string(15, 'x'), key).error().Message(), "ciphertext too short");
}

TEST_F(StoreTest, SecretParams) {
  Key("k", 1000);
  // Generated names digest the second and the value's bytes as unsigned decimals.
  struct Row {
    std::string value, source;
  };
  const Row rows[] = {{"abc", " [97 98 99]"}, {"", " []"}, {"\xff\x01", " [255 1]"}};
  for (const Row& r : rows) {
    ParamInfo p = Param("k", "", 5, r.value);
    EXPECT_EQ(p.SecretName, Md5Hex(std::to_string(kT0) + r.source));
    EXPECT_EQ(store_.GetSecretParamValue(p.SecretName)->SecretValue, r.value);
  }
  // Through AES, with the key wrapped under RSA.
  const std::string aes(32, 'A');
  auto wrapped = store_.EncryptWithRsa("k", aes);
  ASSERT_TRUE(wrapped);
  const std::string value = "a longer value than one block";
  std::string padded = value + std::string(3, '\x03');
  auto made = store_.CreateSecretParam("k", "viaAes", 5, AesCbc(aes, std::string(16, 'i'), padded),
                                       *wrapped);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(store_.GetSecretParamValue("viaAes")->SecretValue, value);
  auto bad = store_.CreateSecretParam("k", "bad", 5, std::string(16, 'i'), *wrapped);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrToCode(bad.error()), 1);
  EXPECT_FALSE(store_.GetSecretParamValue("bad"));

  // Created twice: the second value and times win.
  Param("k", "twice", 5, "first");
  At(3);
  Param("k", "twice", 50, "second");
  auto v = store_.GetSecretParamValue("twice");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SecretValue, "second");
  EXPECT_EQ(v->CreatedTimestamp, kT0 + 3);
  EXPECT_EQ(v->ExpiredTimestamp, kT0 + 53);

  // Unknown key, with and without an AES key; unknown name.
  for (const std::string& aesKey : {std::string(), *wrapped}) {
    auto r = store_.CreateSecretParam("nokey", "n", 5, std::string(32, 'c'), aesKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrToCode(r.error()), 111);
  }
  auto none = store_.GetSecretParamValue("none");
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrToCode(none.error()), 113);
  EXPECT_EQ(none.error().Message(), "Secret param not exist");

  // Removing the key leaves the secrets it opened.
  ASSERT_TRUE(store_.RemoveRsaKey("k"));
  EXPECT_EQ(out_->Count("KeyPair[k] is actively deleted"), 1u);
  EXPECT_EQ(ErrToCode(store_.RemoveRsaKey("k").error()), 111);
  EXPECT_TRUE(store_.GetSecretParamValue("twice"));
  // No value reached the log.
  EXPECT_EQ(out_->Text().find("second"), std::string::npos);
}

TEST_F(StoreTest, SignAndVerify) {
  Key("a", 10);
  Key("b", 1000);
  auto sig = store_.SignData("a", "text");
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->size(), 256u);
  struct Row {
    const char* name;
    std::string id, text, sig;
    bool valid;
  };
  const Row rows[] = {
      {"same key and text", "a", "text", *sig, true},
      {"changed text", "a", "texT", *sig, false},
      {"another key", "b", "text", *sig, false},
      {"short signature", "a", "text", sig->substr(0, 255), false},
      {"empty signature", "a", "text", "", false},
      {"long signature", "a", "text", *sig + "x", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = store_.VerifySignature(r.id, r.text, r.sig);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, r.valid);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  At(11);
  auto expired = store_.VerifySignature("a", "text", *sig);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "Key id not exist");
  EXPECT_EQ(ErrToCode(store_.SignData("a", "x").error()), 111);
  EXPECT_EQ(store_.CheckKeyList().size(), 1u);
}

TEST_F(StoreTest, EmptyStoreListsNothing) { EXPECT_TRUE(store_.CheckKeyList().empty()); }

// The openssl command-line tool as the other party.
class OpensslPeerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "cryptdata_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    StoreTest::TearDown();
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs openssl with args; true on exit status 0.
  bool Openssl(std::vector<std::string> args) {
    auto path = executil::LookPath("openssl");
    if (!path) return false;
    executil::Cmd cmd;
    cmd.Path = *path;
    cmd.Args = {"openssl"};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    std::string out;
    cmd.Stdout = &out;
    cmd.Stderr = &out;
    auto r = cmd.Run();
    if (!r) ADD_FAILURE() << r.error().Message() << "\n" << out;
    return r.has_value();
  }
  std::vector<std::string> Oaep(const std::string& in, const std::string& out) {
    return {"pkeyutl",
            "-encrypt",
            "-pubin",
            "-inkey",
            (dir_ / "pub.pem").string(),
            "-pkeyopt",
            "rsa_padding_mode:oaep",
            "-pkeyopt",
            "rsa_oaep_md:sha256",
            "-pkeyopt",
            "rsa_mgf1_md:sha256",
            "-in",
            in,
            "-out",
            (dir_ / out).string()};
  }
  fs::path dir_;
};

TEST_F(OpensslPeerTest, EncryptsForTheStoreAndChecksItsSignatures) {
  if (!executil::LookPath("openssl")) GTEST_SKIP() << "no openssl tool";
  KeyInfo k = Key("k", 100);
  File("pub.pem", k.PublicKey);

  ASSERT_TRUE(Openssl(Oaep(File("plain", "from the other side"), "cipher")));
  EXPECT_EQ(*store_.DecryptWithRsa("k", Read("cipher")), "from the other side");

  // enc -aes-256-cbc with its IV in front, the key wrapped by pkeyutl.
  const std::string keyHex(64, 'a'), ivHex(32, 'b');
  ASSERT_TRUE(
      Openssl({"enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in",
               File("value", "a secret value of some length"), "-out", (dir_ / "body").string()}));
  ASSERT_TRUE(Openssl(Oaep(File("aeskey", std::string(32, '\xaa')), "wrapped")));
  auto made = store_.CreateSecretParam("k", "s", 10, std::string(16, '\xbb') + Read("body"),
                                       Read("wrapped"));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(store_.GetSecretParamValue("s")->SecretValue, "a secret value of some length");

  // The store's signature verifies in pkeyutl (PSS, salt detected).
  auto sig = store_.SignData("k", "signed text");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", (dir_ / "pub.pem").string(),
                       "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:auto",
                       "-pkeyopt", "digest:sha256", "-in", File("digest", Sha256("signed text")),
                       "-sigfile", File("sig", *sig)}));
}

TEST_F(OpensslPeerTest, VerifiesSignaturesOfTheTool) {
  if (!executil::LookPath("openssl")) GTEST_SKIP() << "no openssl tool";
  const std::string priv = (dir_ / "priv.pem").string();
  ASSERT_TRUE(
      Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv}));
  Store store(clock_, [this] { return base::Result<std::string>(Read("priv.pem")); });
  auto k = store.GenRsaKey("imported", 100);
  ASSERT_TRUE(k) << k.error().Message();
  ASSERT_TRUE(Openssl({"pkeyutl", "-sign", "-inkey", priv, "-pkeyopt", "rsa_padding_mode:pss",
                       "-pkeyopt", "rsa_pss_saltlen:32", "-pkeyopt", "digest:sha256", "-in",
                       File("digest", Sha256("their text")), "-out", (dir_ / "sig").string()}));
  EXPECT_TRUE(*store.VerifySignature("imported", "their text", Read("sig")));
  EXPECT_FALSE(*store.VerifySignature("imported", "other text", Read("sig")));
}

}  // namespace
}  // namespace morvex::cryptdata

namespace morvex::cryptdata {
namespace {

TEST(InitTest, StartsTheClearingTimerWhoseFirstPassRunsAtOnce) {
  auto out = std::make_shared<util::testsupport::MemoryWriter>();
  log::GetLogger().SetOutput(out);
  Init();  // no timer manager yet
  EXPECT_EQ(out->Count("Timer for clearing expired keypairs and params failed: "), 1u);

  auto k = GetStore()->GenRsaKey("stale", -1);
  ASSERT_TRUE(k);
  ASSERT_TRUE(timermanager::InitTimerManager());
  Init();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto seen = [&] {
    return out->Count("Timer for clearing expired keypairs and params started") == 1 &&
           out->Count("KeyPair[stale] has expired for") == 1;
  };
  while (!seen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen()) << out->Text();
  EXPECT_TRUE(GetStore()->CheckKeyList().empty());
  log::GetLogger().SetOutput(nullptr);
}

}  // namespace
}  // namespace morvex::cryptdata
