#include <sys/stat.h>

#include <cerrno>

#include "common/apiserver/process_runner.h"
#include "common/apiserver/providers.h"
#include "common/fromexemodel/fromexemodel.h"
#include "common/pathutil/pathutil.h"

namespace morvex::apiserver {

template <typename F>
auto ExternalExecutableProvider::Answer(const log::FieldLogger& logger, F&& f) {
  {
    std::shared_lock lock(mu_);
    if (executablePath_) return f();
  }
  std::unique_lock lock(mu_);
  if (!executablePath_) unsafeProvision(logger);
  return f();
}

base::Result<std::string> ExternalExecutableProvider::ServerDomain(const log::FieldLogger& logger) {
  return Answer(logger, [this] { return unsafeGetServerDomain(); });
}

base::Result<std::string> ExternalExecutableProvider::RegionId(const log::FieldLogger& logger) {
  return Answer(logger, [this] { return unsafeGetRegionId(); });
}

requester::ExtraHeaders ExternalExecutableProvider::ExtraHTTPHeaders(
    const log::FieldLogger& logger) {
  return Answer(logger, [this]() -> requester::ExtraHeaders {
    if (!executablePath_ || executablePath_->empty() || !extraHTTPheaders_)
      return {{}, requester::ErrNotProvided()};
    return {*extraHTTPheaders_, std::nullopt};
  });
}

base::Result<std::string> ExternalExecutableProvider::CACertificate(const log::FieldLogger& logger,
                                                                    bool refresh) {
  auto entry = logger.WithField("refresh", refresh);
  if (!refresh) return Answer(entry, [this] { return unsafeGetCACertificate(); });
  std::unique_lock lock(mu_);
  unsafeProvision(entry);
  return unsafeGetCACertificate();
}

std::string ExternalExecutableProvider::Name() {
  std::shared_lock lock(mu_);
  if (!executablePath_) return "<UnknownExternalExecutableProvider>";
  if (executablePath_->empty()) return "<NoExternalExecutableProvider>";
  return *executablePath_;
}

namespace {

// Whether a server domain may be used: it is put between "https://" and a request's path, so
// only host[:port] is accepted, the host of letters, digits, "-" and ".", the port a number
// from 1 to 65535.
bool IsHostAndPort(std::string_view domain) {
  std::string_view host = domain;
  std::size_t colon = domain.find(':');
  if (colon != std::string_view::npos) {
    host = domain.substr(0, colon);
    std::string_view port = domain.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> AnswerFrom(const std::optional<std::string>& path,
                                     const std::optional<std::string>& value,
                                     const std::string& error) {
  if (!path || path->empty() || !value) return base::Fail(requester::ErrNotProvided());
  if (!error.empty()) return base::Fail(base::Error(error));
  return *value;
}

}  // namespace

base::Result<std::string> ExternalExecutableProvider::unsafeGetServerDomain() const {
  return AnswerFrom(executablePath_, serverDomain_, serverDomainError_);
}

base::Result<std::string> ExternalExecutableProvider::unsafeGetRegionId() const {
  return AnswerFrom(executablePath_, regionId_, regionIdError_);
}

base::Result<std::string> ExternalExecutableProvider::unsafeGetCACertificate() const {
  return AnswerFrom(executablePath_, pemCerts_, pemCertsError_);
}

std::optional<std::string> ExternalExecutableProvider::FindProgram(const log::FieldLogger& logger,
                                                                   const std::string& dir) {
  for (const auto& name : candidateExternalExecutableProviderNames_) {
    std::string path = pathutil::Join(dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (auto trusted = CheckProgramTrusted(path); !trusted) {
      logger.WithField("path", path)
          .WithError(trusted.error())
          .Error("Refused external API server provider");
      continue;
    }
    return path;
  }
  return std::nullopt;
}

// A summary of what the provider holds: header values and certificates can carry
// secrets, so only header names and the certificates' size are given.
std::string ExternalExecutableProvider::StateText() const {
  std::string names;
  if (extraHTTPheaders_) {
    for (const auto& [name, value] : *extraHTTPheaders_) {
      if (!names.empty()) names += ",";
      names += name;
    }
  }
  return fmt::format(
      "executablePath={:?} serverDomain={:?} regionId={:?} caCertificateBytes={} "
      "extraHTTPHeaders=[{}] serverDomainError={:?} caCertificateError={:?} regionIdError={:?}",
      executablePath_.value_or(""), log::Shorten(serverDomain_.value_or("")),
      log::Shorten(regionId_.value_or("")), pemCerts_ ? pemCerts_->size() : 0, names,
      log::Shorten(serverDomainError_), log::Shorten(pemCertsError_), log::Shorten(regionIdError_));
}

void ExternalExecutableProvider::unsafeProvision(const log::FieldLogger& logger) {
  auto configDir = pathutil::GetConfigPath();
  if (!configDir) logger.WithError(configDir.error()).Error("Get config path failed");
  auto crossDir = pathutil::GetCrossVersionConfigPath();
  if (!crossDir) logger.WithError(crossDir.error()).Error("Get cross version config path failed");
  if (!configDir && !crossDir) return;

  if (configDir) {
    if (auto found = FindProgram(logger, *configDir)) executablePath_ = *found;
  }
  if (!executablePath_ && crossDir) {
    if (auto found = FindProgram(logger, *crossDir)) executablePath_ = *found;
  }
  if (!executablePath_) executablePath_ = "";
  if (executablePath_->empty()) return;

  const std::string path = *executablePath_;
  // The program may have changed since it was found.
  if (auto trusted = CheckProgramTrusted(path); !trusted) {
    logger.WithField("path", path)
        .WithError(trusted.error())
        .Error("Refused external API server provider");
    executablePath_ = "";
    return;
  }

  auto run = RunProgram(path, limits_.timeLimit, limits_.outputLimit);
  // What the program printed can carry secrets: only its size is logged.
  auto entry = logger.WithFields({{"path", path},
                                  {"stdoutBytes", run.stdoutText.size()},
                                  {"stderrBytes", run.stderrText.size()}});
  if (run.err) {
    entry.WithError(*run.err).Error("Failed to run external API server provider");
    return;
  }
  auto out = fromexemodel::DecodeProvisionOutputV1(run.stdoutText);
  if (out.err) {
    entry.WithError(*out.err).Error("Mal-formatted stdout from external provider");
    return;
  }
  if (out.value.schemaVersion != fromexemodel::kSchemaVersion1) {
    entry.WithError(base::Error("unknown schema version"))
        .Errorf("Failed to parse provider stdout of schema version {}", out.value.schemaVersion);
    return;
  }
  auto errs = fromexemodel::DecodeErrorOutputV1(run.stderrText);
  if (errs.err) entry.WithError(*errs.err).Error("Mal-formatted stderr from external provider");
  if (errs.value.schemaVersion != fromexemodel::kSchemaVersion1) {
    entry.WithError(base::Error("unknown schema version"))
        .Errorf("Failed to parse provider stderr of schema version {}", errs.value.schemaVersion);
    return;
  }

  auto& result = out.value.result;
  pemCerts_ = std::move(result.caCertificate);
  serverDomain_ = std::move(result.serverDomain);
  regionId_ = std::move(result.regionId);
  requester::HttpHeaders headers;
  for (auto& [name, value] : result.extraHTTPHeaders) headers[name] = std::move(value);
  extraHTTPheaders_ = std::move(headers);
  // Each accepted run says afresh which questions it could not answer.
  serverDomainError_.clear();
  pemCertsError_.clear();
  regionIdError_.clear();
  for (const auto& e : errs.value.error) {
    if (e.code == fromexemodel::kGetServerDomainError) {
      serverDomainError_ = e.message;
    } else if (e.code == fromexemodel::kGetCACertificateError) {
      pemCertsError_ = e.message;
    } else if (e.code == fromexemodel::kGetRegionIdError) {
      regionIdError_ = e.message;
    }
  }
  // An empty domain (left out) is an answer; anything else must be a plain host[:port].
  if (!serverDomain_->empty() && !IsHostAndPort(*serverDomain_)) {
    serverDomainError_ = fmt::format("invalid server domain {:?} from the external provider",
                                     log::Shorten(*serverDomain_));
  }
  entry.WithField("provision", StateText())
      .Info("Provisioned API server information with external provider");
}

}  // namespace morvex::apiserver
