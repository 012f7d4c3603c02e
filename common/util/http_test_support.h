// Test support for the HTTP helpers' tests: a memory log writer for the process logger, and
// fixed root-certificate and server providers. Test code only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "common/requester/requester.h"
#include "common/util/instance_facts.h"

namespace morvex::util::testsupport {

class MemoryWriter final : public log::Writer {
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
  size_t Count(std::string_view needle) const {
    std::string text = Text();
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class FixedCAProvider final : public requester::CACertificateProvider {
 public:
  FixedCAProvider(std::string name, base::Result<std::string> pem)
      : name_(std::move(name)), pem_(std::move(pem)) {}
  base::Result<std::string> CACertificate(const log::FieldLogger&, bool) override {
    ++calls;
    return pem_;
  }
  std::string Name() override { return name_; }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  base::Result<std::string> pem_;
};

// A server provider that answers a fixed domain (or an error) and fixed extra headers.
class FixedServerProvider final : public requester::APIServerProvider {
 public:
  FixedServerProvider(base::Result<std::string> domain, requester::HttpHeaders headers = {})
      : domain_(std::move(domain)), headers_(std::move(headers)) {}
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger&) override {
    return {headers_, {}};
  }
  std::string Name() override { return "FixedServerProvider"; }
  base::Result<std::string> ServerDomain(const log::FieldLogger&) override {
    ++calls;
    std::lock_guard lock(mu_);
    return domain_;
  }
  void SetDomain(base::Result<std::string> domain) {
    std::lock_guard lock(mu_);
    domain_ = std::move(domain);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  base::Result<std::string> domain_;
  requester::HttpHeaders headers_;
};

// Points the HTTP helpers at a server on loopback (hostPort) that presents a certificate of
// the CA caPem, forgetting what earlier requests found.
inline void UseTestServer(const std::string& hostPort, const std::string& caPem) {
  requester::ResetForTest();
  util::ResetInstanceFactsForTest();
  requester::SetRootCAProviders({std::make_shared<FixedCAProvider>("TestCA", caPem)});
  requester::SetAPIServerProviders({std::make_shared<FixedServerProvider>(hostPort)});
}

}  // namespace morvex::util::testsupport
