#include "testing/server/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "base/curl.h"

namespace morvex::server {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("test CA: " + what + " failed");
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string CertToPem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("certificate encoding");
  return BioText(bio.get());
}

std::string KeyToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("key encoding");
  return BioText(bio.get());
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) Fail("adding extension " + value);
}

// A certificate for key, named commonName, valid from an hour ago for two days.
CertPtr NewCert(EVP_PKEY* key, const std::string& commonName) {
  CertPtr cert(X509_new());
  if (!cert) Fail("certificate allocation");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("serial number");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    Fail("serial number");
  }
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

}  // namespace

struct TestCA::State {
  std::string commonName;
  KeyPtr key;
  CertPtr cert;
  std::string certPem;
};

TestCA::TestCA(const std::string& commonName) : state_(std::make_unique<State>()) {
  curl::InitTlsOnce();
  state_->commonName = commonName;
  state_->key = NewKey();
  state_->cert = NewCert(state_->key.get(), commonName);
  X509* cert = state_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, state_->key.get(), EVP_sha256()) == 0) Fail("CA signing");
  state_->certPem = CertToPem(cert);
}

TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

const std::string& TestCA::CertPem() const { return state_->certPem; }
const std::string& TestCA::CommonName() const { return state_->commonName; }

IssuedCert TestCA::Issue(const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses) const {
  KeyPtr key = NewKey();
  std::string cn = dnsNames.empty() ? "fake server" : dnsNames.front();
  CertPtr cert = NewCert(key.get(), cn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->cert.get()));
  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), state_->cert.get(), NID_key_usage,
               "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), state_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), state_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExtension(cert.get(), state_->cert.get(), NID_subject_alt_name, san);
  if (X509_sign(cert.get(), state_->key.get(), EVP_sha256()) == 0) Fail("certificate signing");
  return IssuedCert{CertToPem(cert.get()), KeyToPem(key.get())};
}

const std::vector<std::string>& DefaultServerDnsNames() {
  static const std::vector<std::string> names{"localhost", "fake-server.test"};
  return names;
}

const std::vector<std::string>& DefaultServerIpAddresses() {
  static const std::vector<std::string> ips{"127.0.0.1", "::1"};
  return ips;
}

}  // namespace morvex::server
