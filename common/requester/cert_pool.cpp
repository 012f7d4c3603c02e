#include "common/requester/cert_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/curl.h"

namespace morvex::requester {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

CertPool& CertPool::operator=(const CertPool& other) {
  if (this != &other) {
    der_ = other.der_;
    std::lock_guard lock(storeMu_);
    store_.reset();
  }
  return *this;
}

x509_store_st* CertPool::Store() const {
  curl::InitTlsOnce();
  std::lock_guard lock(storeMu_);
  if (store_) return store_.get();
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  for (const auto& der : der_) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, CertDeleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert) X509_STORE_add_cert(store.get(), cert.get());
  }
  ERR_clear_error();
  // As with certificate files handed to the TLS layer: any certificate of the pool may end
  // a chain, not only self-signed ones.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  store_ = std::move(store);
  return store_.get();
}

base::Result<CertPool> CertPool::SystemRoots() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) {
    candidates.emplace_back(env);
  } else {
    candidates.emplace_back(X509_get_default_cert_file());
    for (const char* path :
         {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
      candidates.emplace_back(path);
    }
  }
  for (const auto& path : candidates) {
    std::string pem;
    if (!ReadFile(path, pem)) continue;
    CertPool pool;
    if (pool.AppendCertsFromPEM(pem) > 0) return pool;
  }
  return base::Fail(base::Error("no system root certificates found"));
}

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  curl::InitTlsOnce();
  size_t added = 0;
  size_t pos = 0;
  while (true) {
    size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) break;
    pos = end + kEnd.size();
    std::string_view block = pem.substr(begin, pos - begin);
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) continue;
    std::unique_ptr<X509, CertDeleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) continue;
    std::string derBytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    if (std::find(der_.begin(), der_.end(), derBytes) != der_.end()) continue;
    der_.push_back(std::move(derBytes));
    ++added;
  }
  return added;
}

std::string CertPool::PEM() const {
  // The form the TLS library writes: base64 in lines of 64 characters between the markers.
  constexpr size_t kLine = 64;
  std::string out;
  for (const auto& der : der_) {
    std::string b64 = base::Base64Encode(der);
    out.append(kBegin).push_back('\n');
    for (size_t i = 0; i < b64.size(); i += kLine) {
      out.append(b64, i, kLine).push_back('\n');
    }
    out.append(kEnd).push_back('\n');
  }
  return out;
}

}  // namespace morvex::requester
