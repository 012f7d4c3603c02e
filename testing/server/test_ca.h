// Certificate authorities made for one test run: a self-signed root and the server
// certificates it issues, all in PEM text.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace morvex::server {

// A server certificate and its private key.
struct IssuedCert {
  std::string certPem;
  std::string keyPem;
};

// A fresh root CA (an EC P-256 key, valid from an hour ago for two days).
class TestCA {
 public:
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestCA(const std::string& commonName);
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  const std::string& CertPem() const;
  const std::string& CommonName() const;

  // A server certificate signed by this CA for the given DNS names and IP addresses.
  IssuedCert Issue(const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The names every fake server's certificate carries: "localhost" and "fake-server.test"
// (a name that is not a loopback literal, so requests to it may go through a proxy that
// maps it to loopback), 127.0.0.1 and ::1.
const std::vector<std::string>& DefaultServerDnsNames();
const std::vector<std::string>& DefaultServerIpAddresses();

}  // namespace morvex::server
