// The server providers of package apiserver: the sources that answer the server's domain,
// the region id, the root certificates and the extra headers (environment variables, the
// external provider program, the managed-instance files, the instance metadata service,
// detection from region ids, and CA files), the header sources they delegate to, and the
// default provider lists each program installs at start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/log/log.h"
#include "common/requester/requester.h"

namespace morvex::apiserver {

// Environment variables read by EnvironmentVariableProvider.
inline constexpr const char* kServerHostEnv = "MORVEX_PELLON_SERVER_HOST";
inline constexpr const char* kCertPathEnv = "MORVEX_PELLON_CERT_PATH";

// Metadata service paths.
inline constexpr std::string_view kMetaServerURLPath =
    "/latest/global-config/morvex-pellon-server-url";
inline constexpr std::string_view kMetaServerCrtPath =
    "/latest/global-config/morvex-pellon-server-crt";
inline constexpr std::string_view kMetaRegionIdPath = "/latest/meta-data/region-id";
inline constexpr std::string_view kMetaInstanceIdPath = "/latest/meta-data/instance-id";

// The server path that tells a region probe which region the machine is in.
inline constexpr std::string_view kClassicRegionIdPath = "/tarsk/api/classic/region-id";

// Files: P/"region-id" and P/"ca-bundle.crt" (P is the parent of the running
// executable's directory D), D/"config"/"GlobalSignRootCA.crt".
inline constexpr const char* kRegionIdFileName = "region-id";
inline constexpr const char* kCachedCAFileName = "ca-bundle.crt";
inline constexpr const char* kInherentCAFileName = "GlobalSignRootCA.crt";
inline constexpr unsigned kRegionIdFileMode = 0644;
inline constexpr unsigned kCachedCAFileMode = 0640;

// Header names.
inline constexpr const char* kClientInstanceIdHeader = "X-Client-Instance-ID";
inline constexpr const char* kHybridInstanceIdHeader = "x-vyq-instance-id";
inline constexpr const char* kHybridTimestampHeader = "x-vyq-timestamp";
inline constexpr const char* kHybridRequestIdHeader = "x-vyq-request-id";
inline constexpr const char* kHybridSignatureHeader = "x-vyq-signature";
inline constexpr const char* kClientIPHeader = "X-Client-IP";

// ---- Header sources ----

// "X-Client-Instance-ID": the cloud instance id read once per provider from the metadata
// service, or "unknown" when that read fails; the same map on every call.
class GeneralHTTPHeadersProvider final : public requester::ExtraHTTPHeadersProvider {
 public:
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;

 private:
  std::once_flag once_;
  requester::HttpHeaders headers_;
};

// The signed headers of a managed instance, made anew for every request; "not provided"
// when the machine is not registered.
class HybridModeHTTPHeadersProvider final : public requester::ExtraHTTPHeadersProvider {
 public:
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;
};

// The special-region headers from the header hook when it is set, else the general ones.
class QzuHTTPHeadersProvider final : public requester::ExtraHTTPHeadersProvider {
 public:
  explicit QzuHTTPHeadersProvider(std::shared_ptr<requester::ExtraHTTPHeadersProvider> general)
      : general_(std::move(general)) {}
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;

 private:
  std::shared_ptr<requester::ExtraHTTPHeadersProvider> general_;
};

// Signs data for a managed-instance request: the MD5 digest of data signed with
// RSASSA-PKCS1-v1_5 by the first PEM block of keyPem (a PKCS #1 RSA private key), in
// standard padded base64. "" (and one error line) when the key or the signing fails.
std::string rsaSign(const log::FieldLogger& logger, std::string_view data,
                    const std::string& keyPem);

// ---- Server providers ----

// MORVEX_PELLON_SERVER_HOST and MORVEX_PELLON_CERT_PATH.
class EnvironmentVariableProvider final : public requester::APIServerProvider,
                                          public requester::CACertificateProvider {
 public:
  EnvironmentVariableProvider(std::shared_ptr<requester::ExtraHTTPHeadersProvider> hybridHeaders,
                              std::shared_ptr<requester::ExtraHTTPHeadersProvider> generalHeaders)
      : hybridHeaders_(std::move(hybridHeaders)), generalHeaders_(std::move(generalHeaders)) {}

  // The variable's value as set; "not provided" when unset or empty. On a registered
  // managed instance the headers become the signed ones from then on.
  base::Result<std::string> ServerDomain(const log::FieldLogger& logger) override;
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;
  // The whole file named by MORVEX_PELLON_CERT_PATH, read on every call.
  base::Result<std::string> CACertificate(const log::FieldLogger& logger, bool refresh) override;
  std::string Name() override { return "EnvironmentVariableProvider"; }

 private:
  std::shared_ptr<requester::ExtraHTTPHeadersProvider> hybridHeaders_;
  std::shared_ptr<requester::ExtraHTTPHeadersProvider> generalHeaders_;
  std::atomic<std::shared_ptr<requester::ExtraHTTPHeadersProvider>> extraHTTPHeadersProvider_;
};

// How the provider program is run.
struct ExternalProgramLimits {
  // A program still running then is killed with its process group: the run failed.
  std::chrono::milliseconds timeLimit{std::chrono::seconds(30)};
  // A program printing more than this on either stream is killed: the run failed.
  size_t outputLimit = 4 * 1024 * 1024;
};

// The provider program "apiserver-provider" in the version's or the shared configuration
// directory. One run answers every question; only a CA question with refresh set runs it
// again. A program is run only when it is a regular file owned by root (or the effective
// user) and not writable by group or others; any other counts as no program. A non-empty
// server domain it prints that is not a plain host[:port] answers the domain question with
// an error. A run still going when the agent stops is killed (KillProviderChildren).
class ExternalExecutableProvider final : public requester::APIServerProvider,
                                         public requester::RegionIdProvider,
                                         public requester::CACertificateProvider {
 public:
  explicit ExternalExecutableProvider(
      ExternalProgramLimits limits = {},
      std::vector<std::string> candidateNames = {"apiserver-provider"})
      : limits_(limits), candidateExternalExecutableProviderNames_(std::move(candidateNames)) {}

  base::Result<std::string> ServerDomain(const log::FieldLogger& logger) override;
  base::Result<std::string> RegionId(const log::FieldLogger& logger) override;
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;
  base::Result<std::string> CACertificate(const log::FieldLogger& logger, bool refresh) override;
  // The program's path; "<NoExternalExecutableProvider>" when a search found none,
  // "<UnknownExternalExecutableProvider>" before the first search.
  std::string Name() override;

 private:
  // Runs f under the shared lock once the program was looked for (looking first under the
  // exclusive lock when it was not).
  template <typename F>
  auto Answer(const log::FieldLogger& logger, F&& f);
  void unsafeProvision(const log::FieldLogger& logger);
  std::optional<std::string> FindProgram(const log::FieldLogger& logger, const std::string& dir);
  base::Result<std::string> unsafeGetServerDomain() const;
  base::Result<std::string> unsafeGetRegionId() const;
  base::Result<std::string> unsafeGetCACertificate() const;
  std::string StateText() const;

  const ExternalProgramLimits limits_;
  const std::vector<std::string> candidateExternalExecutableProviderNames_;

  mutable std::shared_mutex mu_;
  std::optional<std::string> executablePath_;  // none: not looked for; "": none found
  std::optional<std::string> pemCerts_;
  std::string pemCertsError_;
  std::optional<std::string> serverDomain_;
  std::string serverDomainError_;
  std::optional<requester::HttpHeaders> extraHTTPheaders_;
  std::optional<std::string> regionId_;
  std::string regionIdError_;
};

// The managed instance's region id file and network mode.
class HybridModeProvider final : public requester::APIServerProvider,
                                 public requester::RegionIdProvider {
 public:
  explicit HybridModeProvider(std::shared_ptr<requester::ExtraHTTPHeadersProvider> hybridHeaders)
      : hybridHeaders_(std::move(hybridHeaders)) {}

  // The registered region id; "not provided" when not registered or empty.
  base::Result<std::string> RegionId(const log::FieldLogger& logger) override;
  // Network mode "vpc": region id + intranet suffix. Otherwise region id + public dash
  // suffix when that domain answers connection detection, else + public dot suffix.
  base::Result<std::string> ServerDomain(const log::FieldLogger& logger) override;
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;
  std::string Name() override { return "HybridModeProvider"; }

 private:
  std::shared_ptr<requester::ExtraHTTPHeadersProvider> hybridHeaders_;
};

// P/"ca-bundle.crt": the root certificates last downloaded through the metadata service.
class CachedCAFileProvider final : public requester::CACertificateProvider {
 public:
  // A missing or unreadable file is an error, not "not provided".
  base::Result<std::string> CACertificate(const log::FieldLogger& logger, bool refresh) override;
  // Replaces the file whole (mode 0640 when new); failures are only logged.
  void SaveCACertificate(const log::FieldLogger& logger, const std::string& pemCerts);
  std::string Name() override { return "CachedCAFileProvider"; }
};

// D/"config"/"GlobalSignRootCA.crt", shipped with each version.
class InherentCAFileProvider final : public requester::CACertificateProvider {
 public:
  base::Result<std::string> CACertificate(const log::FieldLogger& logger, bool refresh) override;
  std::string Name() override { return "InherentCAFileProvider"; }
};

// P/"region-id": the region id detected by GeneralProvider, kept across restarts.
class RegionIdFileProvider final : public requester::RegionIdProvider {
 public:
  // "not provided" when the file is missing, unreadable or blank.
  base::Result<std::string> RegionId(const log::FieldLogger& logger) override;
  // Replaces the file whole (mode 0644 when new); the outcome is logged.
  void SaveRegionId(const log::FieldLogger& logger, const std::string& regionId);
  std::string Name() override { return "RegionIdFileProvider"; }

  // The file's content with line ends, tabs and white space trimmed; "" on any failure.
  static std::string ReadRegionIdFile();
};

// The instance metadata service (basic GET, 5 s).
class MetaserverProvider final : public requester::APIServerProvider,
                                 public requester::CACertificateProvider,
                                 public requester::RegionIdProvider {
 public:
  MetaserverProvider(std::shared_ptr<requester::ExtraHTTPHeadersProvider> generalHeaders,
                     std::shared_ptr<CachedCAFileProvider> cachedCAFile)
      : generalHeaders_(std::move(generalHeaders)), cachedCAFile_(std::move(cachedCAFile)) {}

  base::Result<std::string> ServerDomain(const log::FieldLogger& logger) override;
  // Downloads the certificates from the URL the service names and saves them through the
  // cached CA file in the background.
  base::Result<std::string> CACertificate(const log::FieldLogger& logger, bool refresh) override;
  base::Result<std::string> RegionId(const log::FieldLogger& logger) override;
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;
  std::string Name() override { return "MetaserverProvider"; }

 private:
  std::shared_ptr<requester::ExtraHTTPHeadersProvider> generalHeaders_;
  std::shared_ptr<CachedCAFileProvider> cachedCAFile_;
};

// Whether domain detection may try the well-known region ids (the configuration item
// "apiserver.tryPreset"); an empty function means yes.
using TryPresetFunc = std::function<bool()>;

// Detects the domain from region ids (the region-id file, the metadata service, then the
// well-known list when presetting is on), each checked by connection detection.
class GeneralProvider final : public requester::APIServerProvider {
 public:
  GeneralProvider(std::shared_ptr<MetaserverProvider> metaserver,
                  std::shared_ptr<RegionIdFileProvider> regionIdFile,
                  std::shared_ptr<requester::ExtraHTTPHeadersProvider> generalHeaders,
                  std::shared_ptr<requester::ExtraHTTPHeadersProvider> qzuHeaders,
                  TryPresetFunc tryPreset = {})
      : metaserver_(std::move(metaserver)),
        regionIdFile_(std::move(regionIdFile)),
        generalHeaders_(std::move(generalHeaders)),
        qzuHeaders_(std::move(qzuHeaders)),
        tryPreset_(std::move(tryPreset)) {}

  base::Result<std::string> ServerDomain(const log::FieldLogger& logger) override;
  // "not provided" until a domain was found; then the special-region headers when the
  // region check said so, else the general ones.
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger& logger) override;
  std::string Name() override { return "GeneralProvider"; }

 private:
  std::optional<std::string> TryRegionId(const log::FieldLogger& logger, std::string regionId,
                                         const std::string& suffix);
  std::optional<std::string> TryPreset(const log::FieldLogger& logger, const std::string& probeId,
                                       const std::string& suffix);
  bool Detected(const log::FieldLogger& logger, const std::string& domain);
  void Found(const log::FieldLogger& logger, const std::string& domain, const std::string& regionId,
             std::string_view category);

  std::shared_ptr<MetaserverProvider> metaserver_;
  std::shared_ptr<RegionIdFileProvider> regionIdFile_;
  std::shared_ptr<requester::ExtraHTTPHeadersProvider> generalHeaders_;
  std::shared_ptr<requester::ExtraHTTPHeadersProvider> qzuHeaders_;
  TryPresetFunc tryPreset_;
  std::atomic<std::shared_ptr<const std::string>> serverDomain_;
  std::atomic<std::shared_ptr<requester::ExtraHTTPHeadersProvider>> extraHTTPHeadersProvider_;
};

// ---- The default lists ----

// One instance of each provider and the three lists built from them.
struct DefaultProviderSet {
  std::shared_ptr<GeneralHTTPHeadersProvider> generalHeaders;
  std::shared_ptr<HybridModeHTTPHeadersProvider> hybridHeaders;
  std::shared_ptr<QzuHTTPHeadersProvider> qzuHeaders;
  std::shared_ptr<EnvironmentVariableProvider> environment;
  std::shared_ptr<ExternalExecutableProvider> external;
  std::shared_ptr<HybridModeProvider> hybrid;
  std::shared_ptr<CachedCAFileProvider> cachedCAFile;
  std::shared_ptr<InherentCAFileProvider> inherentCAFile;
  std::shared_ptr<MetaserverProvider> metaserver;
  std::shared_ptr<RegionIdFileProvider> regionIdFile;
  std::shared_ptr<GeneralProvider> general;

  // Environment, external program, managed instance, metadata, general.
  requester::APIServerProviders defaultAPIServerProviders;
  // Environment, external program, cached CA file, shipped CA file, metadata.
  requester::RootCAProviders defaultRootCAProviders;
  // External program, managed instance, metadata, region-id file.
  requester::RegionIdProviders fallbackRegionIdProviders;
};

// The process's providers, made on the first call.
std::shared_ptr<const DefaultProviderSet> DefaultProviders();

// Hands the default lists to the selection: root certificates, server domain, region id,
// in that order. Each program's start-up calls it before anything asks for the server,
// with the reader of "apiserver.tryPreset" where the program has the configuration (an
// empty function: presetting on, the item's default).
void InstallDefaultProviders(TryPresetFunc tryPreset = {});

// Tests only: the next DefaultProviders makes a fresh set, as in a new process.
void ResetDefaultProvidersForTest();

}  // namespace morvex::apiserver
