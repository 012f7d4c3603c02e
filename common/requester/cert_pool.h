// A set of trusted root certificates, handed to TLS from memory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// OpenSSL's certificate store (X509_STORE).
struct x509_store_st;

namespace morvex::requester {

class CertPool {
 public:
  // An empty pool.
  CertPool() = default;
  CertPool(const CertPool& other) : der_(other.der_) {}
  CertPool& operator=(const CertPool& other);
  CertPool(CertPool&& other) noexcept : CertPool(static_cast<const CertPool&>(other)) {}
  CertPool& operator=(CertPool&& other) noexcept {
    return *this = static_cast<const CertPool&>(other);
  }

  // A copy of the operating system's default roots: the file named by SSL_CERT_FILE, else
  // the TLS library's default bundle, else the usual distribution bundles. Fails when none
  // can be read or none holds a certificate.
  static base::Result<CertPool> SystemRoots();

  // Adds every certificate of the PEM text; blocks that do not parse are skipped, and so
  // are certificates already in the pool. Returns how many were added.
  size_t AppendCertsFromPEM(std::string_view pem);

  size_t Size() const { return der_.size(); }
  // All certificates as one PEM text, in the order added. Made on each call: the pool
  // keeps only the DER form (the process keeps its pool for its whole life).
  std::string PEM() const;

  // The certificates as an OpenSSL store, built on the first call and kept while the pool
  // lives; every certificate is a trust anchor. Callers that keep it take their own
  // reference. nullptr when OpenSSL fails.
  x509_store_st* Store() const;

 private:
  mutable std::mutex storeMu_;
  mutable std::shared_ptr<x509_store_st> store_;
  std::vector<std::string> der_;  // the certificates' DER bytes, in the order added
};

// Shared read-only pools; nullptr stands for the operating system's default roots.
using CertPoolPtr = std::shared_ptr<const CertPool>;

}  // namespace morvex::requester
