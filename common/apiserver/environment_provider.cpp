#include <cstdlib>

#include "common/apiserver/internal.h"
#include "common/apiserver/providers.h"
#include "common/instance/instance.h"

namespace morvex::apiserver {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

base::Result<std::string> EnvironmentVariableProvider::ServerDomain(
    const log::FieldLogger& logger) {
  std::string host = Getenv(kServerHostEnv);
  if (host.empty()) return base::Fail(requester::ErrNotProvided());
  logger.Info(std::string("Get host from env ") + kServerHostEnv + ": " + host);
  if (instance::IsHybrid()) {
    logger.WithField(kServerHostEnv, host)
        .Info("Would connect to host in hybrid mode due to existed registration");
    extraHTTPHeadersProvider_.store(hybridHeaders_);
  }
  return host;
}

requester::ExtraHeaders EnvironmentVariableProvider::ExtraHTTPHeaders(
    const log::FieldLogger& logger) {
  if (auto provider = extraHTTPHeadersProvider_.load()) return provider->ExtraHTTPHeaders(logger);
  return generalHeaders_->ExtraHTTPHeaders(logger);
}

base::Result<std::string> EnvironmentVariableProvider::CACertificate(const log::FieldLogger&,
                                                                     bool) {
  std::string path = Getenv(kCertPathEnv);
  if (path.empty()) return base::Fail(requester::ErrNotProvided());
  auto fd = internal::OpenRead(path);
  if (!fd) {
    return base::Fail(base::Wrapf(
        fd.error(), "failed to open CA certificate file configured in MORVEX_PELLON_CERT_PATH"));
  }
  auto pem = internal::ReadAll(fd->Get(), path);
  if (!pem) {
    return base::Fail(base::Wrapf(
        pem.error(), "failed to read CA certificate file {} configured in MORVEX_PELLON_CERT_PATH",
        path));
  }
  return pem;
}

}  // namespace morvex::apiserver
