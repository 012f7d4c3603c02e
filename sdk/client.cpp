#include "sdk/client.h"

#include <fmt/format.h>

#include <iostream>

#include "base/settings.h"
#include "base/text.h"
#include "base/wraptask.h"
#include "common/log/log.h"
#include "sdk/auth/auth.h"
#include "sdk/errors/errors.h"
#include "sdk/utils/utils.h"

namespace morvex::sdk {
namespace {

base::Error AsyncNotEnabled() {
  return errors::NewClientError(std::string(errors::kAsyncFunctionNotEnabledCode),
                                std::string(errors::kAsyncFunctionNotEnabledMessage));
}

void Warn(std::string_view line) { std::cout << line << std::endl; }

// Runs the queue's tasks until it is closed and drained. A task that throws ends only
// itself: the crash guard around the worker would end the process.
void Work(base::Chan<AsyncTask>& queue) {
  while (auto task = queue.Recv()) {
    try {
      (*task)();
    } catch (const std::exception& e) {
      log::GetLogger().Errorf("An asynchronous task of the cloud API client failed: {}", e.what());
    } catch (...) {
      log::GetLogger().Error("An asynchronous task of the cloud API client failed");
    }
  }
}

std::shared_ptr<std::ostream> StandardOutput() {
  return std::shared_ptr<std::ostream>(&std::cout, [](std::ostream*) {});
}

}  // namespace

Client::~Client() {
  Shutdown();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(asyncMu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    // A task that ends its own client cannot wait for its own worker.
    if (w.get_id() == std::this_thread::get_id()) w.detach();
  }
}

// --- initialisation ---

std::shared_ptr<Config> Client::InitClientConfig() const { return config_ ? config_ : NewConfig(); }

base::Result<void> Client::InitWithAccessKey(const std::string& regionId, std::string accessKeyId,
                                             std::string accessKeySecret) {
  return InitWithOptions(regionId, InitClientConfig(),
                         std::make_shared<credentials::AccessKeyCredential>(
                             std::move(accessKeyId), std::move(accessKeySecret)));
}

base::Result<void> Client::InitWithStsToken(const std::string& regionId, std::string accessKeyId,
                                            std::string accessKeySecret,
                                            std::string securityToken) {
  return InitWithOptions(
      regionId, InitClientConfig(),
      std::make_shared<credentials::StsTokenCredential>(
          std::move(accessKeyId), std::move(accessKeySecret), std::move(securityToken)));
}

base::Result<void> Client::InitWithQuibRoleArn(const std::string& regionId, std::string accessKeyId,
                                               std::string accessKeySecret, std::string roleArn,
                                               std::string roleSessionName) {
  return InitWithQuibRoleArnAndPolicy(regionId, std::move(accessKeyId), std::move(accessKeySecret),
                                      std::move(roleArn), std::move(roleSessionName), "");
}

base::Result<void> Client::InitWithQuibRoleArnAndPolicy(
    const std::string& regionId, std::string accessKeyId, std::string accessKeySecret,
    std::string roleArn, std::string roleSessionName, std::string policy) {
  auto credential = std::make_shared<credentials::QuibRoleArnCredential>();
  credential->AccessKeyId = std::move(accessKeyId);
  credential->AccessKeySecret = std::move(accessKeySecret);
  credential->RoleArn = std::move(roleArn);
  credential->RoleSessionName = std::move(roleSessionName);
  credential->Policy = std::move(policy);
  return InitWithOptions(regionId, InitClientConfig(), std::move(credential));
}

base::Result<void> Client::InitWithRsaKeyPair(const std::string& regionId, std::string publicKeyId,
                                              std::string privateKey, int64_t sessionExpiration) {
  return InitWithOptions(regionId, InitClientConfig(),
                         std::make_shared<credentials::RsaKeyPairCredential>(
                             std::move(privateKey), std::move(publicKeyId), sessionExpiration));
}

base::Result<void> Client::InitWithFyxQuibRole(const std::string& regionId, std::string roleName) {
  return InitWithOptions(regionId, InitClientConfig(),
                         std::make_shared<credentials::FyxQuibRoleCredential>(std::move(roleName)));
}

base::Result<void> Client::InitWithBearerToken(const std::string& regionId,
                                               std::string bearerToken) {
  return InitWithOptions(
      regionId, InitClientConfig(),
      std::make_shared<credentials::BearerTokenCredential>(std::move(bearerToken)));
}

base::Result<void> Client::InitWithProviderChain(const std::string& regionId,
                                                 provider::Provider& provider) {
  auto credential = provider.Resolve();
  if (!credential) return base::Fail(credential.error());
  if (!*credential) return base::Fail(base::Error("No credential found"));
  return InitWithOptions(regionId, InitClientConfig(), std::move(*credential));
}

base::Result<void> Client::InitWithOptions(
    const std::string& regionId, std::shared_ptr<Config> config,
    std::shared_ptr<const credentials::Credential> credential) {
  if (!regionId.empty() && !settings::IsValidRegionId(regionId)) {
    return base::Fail(base::Error("regionId contains invalid characters"));
  }
  if (!config) config = NewConfig();
  regionId_ = regionId;
  config_ = std::move(config);
  httpClient_ = HttpClient{};
  if (config_->Transport) {
    httpClient_->transport = config_->Transport;
  } else if (config_->HttpTransport) {
    httpClient_->httpTransport = config_->HttpTransport;
  }
  if (config_->EnableAsync) EnableAsync(config_->WorkerPoolSize, config_->MaxTaskQueueSize);
  auto made = auth::NewSignerWithCredential(
      credential, [this](requests::CommonRequest& request, signers::Signer& signer) {
        return ProcessCommonRequestWithSigner(request, signer);
      });
  signer_ = std::move(made.signer);
  if (made.err) return base::Fail(*made.err);
  return {};
}

base::Result<void> Client::Init() { return base::Fail(base::Error("not support yet")); }

// --- settings ---

void Client::SetEndpointRules(std::map<std::string, std::string> endpointMap,
                              std::string endpointType, std::string network) {
  EndpointMap = std::move(endpointMap);
  EndpointType = std::move(endpointType);
  Network = std::move(network);
}

void Client::SetTransport(std::shared_ptr<requester::HTTPTransport> transport) {
  if (!httpClient_) httpClient_ = HttpClient{};
  httpClient_->transport = nullptr;
  httpClient_->httpTransport = std::move(transport);
}

void Client::SetTransport(RoundTripFunc transport) {
  if (!httpClient_) httpClient_ = HttpClient{};
  httpClient_->httpTransport = nullptr;
  httpClient_->transport = std::move(transport);
}

void Client::AppendUserAgent(const std::string& key, std::string value) {
  const std::string lower = base::AsciiLower(key);
  if (lower == "core" || lower == base::AsciiLower(requests::kSdkLanguage)) return;
  userAgent_[key] = std::move(value);
}

// --- request log ---

void Client::SetLogger(const std::string& level, const std::string& channel,
                       std::shared_ptr<std::ostream> out, const std::string& formatTemplate) {
  SetLogChannel(channel.empty() ? std::string(kDefaultLogChannel) : channel);
  auto logger = std::make_shared<Logger>(
      level, std::move(out),
      formatTemplate.empty() ? std::string(kDefaultLoggerTemplate) : formatTemplate);
  std::lock_guard lock(logMu_);
  logger_ = std::move(logger);
}

std::shared_ptr<Logger> Client::GetLogger() const {
  std::lock_guard lock(logMu_);
  return logger_;
}

std::shared_ptr<Logger> Client::DefaultLogger() {
  {
    std::lock_guard lock(logMu_);
    if (logger_) return logger_;
  }
  SetLogger("info", "", StandardOutput(), "");
  return GetLogger();
}

std::string Client::GetLoggerMsg() { return DefaultLogger()->LastLogMsg(); }
void Client::OpenLogger() { DefaultLogger()->SetOpen(true); }
void Client::SetTemplate(const std::string& formatTemplate) {
  DefaultLogger()->SetTemplate(formatTemplate);
}
std::string Client::GetTemplate() { return DefaultLogger()->Template(); }

void Client::CloseLogger() {
  if (auto logger = GetLogger()) logger->SetOpen(false);
}

void Client::printLog(LogFields& fieldMap, const base::Error* err) {
  if (err != nullptr) fieldMap["{error}"] = err->Message();
  const auto now = std::chrono::system_clock::now();
  fieldMap["{time}"] = LogTime(now);
  fieldMap["{ts}"] = utils::GetTimeInFormatISO8601(now);
  fieldMap["{channel}"] = LogChannel();
  if (auto logger = GetLogger()) logger->Print(fieldMap);
}

// --- asynchronous pool ---

void Client::EnableAsync(int workers, int queueSize) {
  std::lock_guard lock(asyncMu_);
  if (isOpenAsync_) {
    Warn("warning: Please not call EnableAsync repeatedly");
    return;
  }
  if (workers < 1 || queueSize < 0) {
    Warn(fmt::format(
        "warning: EnableAsync needs at least 1 worker and a queue of 0 or more places, not {} "
        "and {}; asynchronous calls stay disabled",
        workers, queueSize));
    return;
  }
  auto queue = std::make_shared<base::Chan<AsyncTask>>(static_cast<std::size_t>(queueSize));
  int started = 0;
  for (int i = 0; i < workers; ++i) {
    auto worker =
        base::StartJoinableWithDefaultPanicHandler([queue](std::stop_token) { Work(*queue); });
    if (!worker) {
      log::GetLogger().Errorf("Cannot start a worker of the cloud API client: {}",
                              worker.error().Message());
      continue;
    }
    workers_.push_back(std::move(*worker));
    ++started;
  }
  if (started == 0) {
    queue->Close();
    Warn("warning: no worker could start; asynchronous calls stay disabled");
    return;
  }
  asyncTaskQueue_ = std::move(queue);
  isOpenAsync_ = true;
}

base::Result<void> Client::AddAsyncTask(AsyncTask task) {
  std::shared_ptr<base::Chan<AsyncTask>> queue;
  {
    std::lock_guard lock(asyncMu_);
    if (isOpenAsync_) queue = asyncTaskQueue_;
  }
  if (!queue || !queue->Send(std::move(task))) return base::Fail(AsyncNotEnabled());
  return {};
}

void Client::Shutdown() {
  std::lock_guard lock(asyncMu_);
  if (asyncTaskQueue_) asyncTaskQueue_->Close();
  isOpenAsync_ = false;
}

}  // namespace morvex::sdk
