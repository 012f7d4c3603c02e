// Package sdk of the cloud API client: the Client, its configuration and initialisers, the
// request log and the asynchronous pool. The request pipeline (DoAction and the common
// requests) works on what this sets up. Depends on base, common and the sdk packages below
// it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "sdk/api_timeout.h"
#include "sdk/auth/credentials/credentials.h"
#include "sdk/auth/credentials/provider/provider.h"
#include "sdk/auth/signers/session.h"
#include "sdk/auth/signers/signers.h"
#include "sdk/config.h"
#include "sdk/logger.h"
#include "sdk/requests/requests.h"
#include "sdk/responses/responses.h"

namespace morvex::sdk {

// The client's HTTP client: its transport (the platform's own kind or any other, at most
// one of them) and its overall time limit. Without a transport the pipeline makes the
// client's own one on first use (never the agent's shared transport).
struct HttpClient {
  std::shared_ptr<requester::HTTPTransport> httpTransport;
  RoundTripFunc transport;
  std::chrono::nanoseconds timeout{0};
};

// How the pipeline sends one attempt: by default the transport of the client's HTTP client.
// Process-wide; SetSendHook replaces it (an empty function restores the default).
using SendHook = std::function<base::Result<requester::HTTPResponse>(
    const HttpClient& client, const requester::HTTPRequest& request)>;
void SetSendHook(SendHook hook);

// A task of the pool.
using AsyncTask = std::function<void()>;

// The endpoint per region that a generated client gives its clients: one immutable map,
// shared by every client (and copy) given it. Assigning a map makes a new one.
class SharedEndpointMap {
 public:
  using Map = std::map<std::string, std::string>;
  SharedEndpointMap() = default;
  explicit SharedEndpointMap(std::shared_ptr<const Map> map) : map_(std::move(map)) {}
  SharedEndpointMap& operator=(Map map) {
    map_ = std::make_shared<const Map>(std::move(map));
    return *this;
  }
  // Whether there is no map or it has no entries.
  bool empty() const { return map_ == nullptr || map_->empty(); }
  // The host of the region, or "".
  std::string Find(const std::string& regionId) const {
    if (map_ == nullptr) return "";
    auto it = map_->find(regionId);
    return it == map_->end() ? std::string() : it->second;
  }
  // The map itself; nullptr when none was given.
  const std::shared_ptr<const Map>& Get() const { return map_; }

 private:
  std::shared_ptr<const Map> map_;
};

// A client is set up by one initialisation, then used; its settings are not changed while
// calls run. Calls, the log and the pool may be used from several threads at once. The
// signer it makes sends its own token requests through this client, so it serves while the
// client lives.
class Client {
 public:
  Client() = default;
  // Closes the pool's queue and waits for its workers, which finish the queued tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- initialisation ---
  // Each takes the client's configuration when it has one, else a new one with the
  // defaults, and calls InitWithOptions with its credential.
  base::Result<void> InitWithAccessKey(const std::string& regionId, std::string accessKeyId,
                                       std::string accessKeySecret);
  base::Result<void> InitWithStsToken(const std::string& regionId, std::string accessKeyId,
                                      std::string accessKeySecret, std::string securityToken);
  base::Result<void> InitWithQuibRoleArn(const std::string& regionId, std::string accessKeyId,
                                         std::string accessKeySecret, std::string roleArn,
                                         std::string roleSessionName);
  base::Result<void> InitWithQuibRoleArnAndPolicy(const std::string& regionId,
                                                  std::string accessKeyId,
                                                  std::string accessKeySecret, std::string roleArn,
                                                  std::string roleSessionName, std::string policy);
  base::Result<void> InitWithRsaKeyPair(const std::string& regionId, std::string publicKeyId,
                                        std::string privateKey, int64_t sessionExpiration);
  base::Result<void> InitWithFyxQuibRole(const std::string& regionId, std::string roleName);
  base::Result<void> InitWithBearerToken(const std::string& regionId, std::string bearerToken);
  // Resolves the provider once; its error comes back unchanged and the client stays as it
  // was, as it does for "No credential found".
  base::Result<void> InitWithProviderChain(const std::string& regionId,
                                           provider::Provider& provider);
  // A non-empty region id must be a valid one (settings::IsValidRegionId), else "regionId
  // contains invalid characters" and nothing changes. Stores the region and the
  // configuration, makes a new HTTP client with its transport (Transport, else
  // HttpTransport, else none), starts the pool when EnableAsync is set, and makes the
  // signer; the signer is kept even when its error comes back.
  base::Result<void> InitWithOptions(const std::string& regionId, std::shared_ptr<Config> config,
                                     std::shared_ptr<const credentials::Credential> credential);
  // The client's configuration, or a new one with the defaults (not stored).
  std::shared_ptr<Config> InitClientConfig() const;
  // Not supported: "not support yet".
  base::Result<void> Init();

  // --- settings ---
  void SetEndpointRules(std::map<std::string, std::string> endpointMap, std::string endpointType,
                        std::string network);
  void SetHTTPSInsecure(bool insecure) { isInsecure_ = insecure; }
  bool GetHTTPSInsecure() const { return isInsecure_; }
  void SetHttpProxy(std::string proxy) { httpProxy_ = std::move(proxy); }
  const std::string& GetHttpProxy() const { return httpProxy_; }
  void SetHttpsProxy(std::string proxy) { httpsProxy_ = std::move(proxy); }
  const std::string& GetHttpsProxy() const { return httpsProxy_; }
  void SetNoProxy(std::string noProxy) { noProxy_ = std::move(noProxy); }
  const std::string& GetNoProxy() const { return noProxy_; }
  void SetReadTimeout(std::chrono::nanoseconds t) { readTimeout_ = t; }
  std::chrono::nanoseconds GetReadTimeout() const { return readTimeout_; }
  void SetConnectTimeout(std::chrono::nanoseconds t) { connectTimeout_ = t; }
  std::chrono::nanoseconds GetConnectTimeout() const { return connectTimeout_; }
  // Makes the HTTP client when there is none and gives it the transport.
  void SetTransport(std::shared_ptr<requester::HTTPTransport> transport);
  void SetTransport(RoundTripFunc transport);
  const std::shared_ptr<Config>& GetConfig() const { return config_; }
  const std::shared_ptr<signers::Signer>& GetSigner() const { return signer_; }
  void SetSigner(std::shared_ptr<signers::Signer> signer) { signer_ = std::move(signer); }
  const std::optional<HttpClient>& GetHttpClient() const { return httpClient_; }
  const std::string& GetRegionId() const { return regionId_; }
  // Adds or replaces a client-level User-Agent entry; "core" and the SDK's language key (in
  // any case) are reserved and ignored.
  void AppendUserAgent(const std::string& key, std::string value);
  const std::map<std::string, std::string>& GetUserAgent() const { return userAgent_; }

  // Fields of the request pipeline.
  std::string SourceIp;
  std::string SecureTransport;
  SharedEndpointMap EndpointMap;
  std::string EndpointType;
  std::string Network;
  std::string Domain;

  // Sends a common request signed by signer (the renewing signers' token requests).
  base::Result<responses::CommonResponse> ProcessCommonRequestWithSigner(
      requests::CommonRequest& request, signers::Signer& signer);

  // --- request pipeline (client_pipeline.cpp) ---
  // Adds the proxy-gateway marking when SecureTransport is "true" or "false" and SourceIp
  // is set, then DoActionWithSigner with the client's signer.
  base::Result<void> DoAction(requests::VyqRequest& request, responses::VyqResponse& response);
  // The whole exchange, signed by signer (nullptr: the client's own): the endpoint, the
  // signature, the attempts, the request log and trace, and the reply decoded into
  // response. A client that is not initialised fails with a client error.
  base::Result<void> DoActionWithSigner(requests::VyqRequest& request,
                                        responses::VyqResponse& response, signers::Signer* signer);
  // Runs the request build alone (endpoint, parameters, signature) and gives its error.
  base::Result<void> BuildRequestWithSigner(requests::VyqRequest& request, signers::Signer* signer);
  // The rule endpoint of the product in the region, from EndpointType and Network.
  base::Result<std::string> GetEndpointRules(const std::string& regionId,
                                             const std::string& product) const;
  // Sends a common request in its RPC or ROA form through DoAction.
  base::Result<responses::CommonResponse> ProcessCommonRequest(requests::CommonRequest& request);

  // --- request log ---
  // The channel ("TanquilCloud" when empty) becomes the process-wide one; the logger writes
  // lines "[LEVEL]file:line: record" to out with the template (the default one when empty),
  // is open, and replaces any earlier one.
  void SetLogger(const std::string& level, const std::string& channel,
                 std::shared_ptr<std::ostream> out, const std::string& formatTemplate);
  std::shared_ptr<Logger> GetLogger() const;
  // These four first make the default logger when there is none: level "info", the
  // default channel, standard output, the default template.
  std::string GetLoggerMsg();
  void OpenLogger();
  void SetTemplate(const std::string& formatTemplate);
  std::string GetTemplate();
  // Stops the writing of lines; the records are still made. Nothing without a logger.
  void CloseLogger();
  // Writes a record: "{error}" from err, "{time}", "{ts}" and "{channel}" set here, the
  // others as the pipeline filled them. Nothing is made without a logger.
  void printLog(LogFields& fieldMap, const base::Error* err);

  // --- asynchronous pool ---
  // Starts workers worker threads taking tasks from a queue of queueSize places (0: one
  // place). A second call while the pool runs prints "warning: Please not call EnableAsync
  // repeatedly" and changes nothing; a worker count below 1 or a negative capacity prints a
  // warning and leaves the pool off, as does the failure to start any worker.
  void EnableAsync(int workers, int queueSize);
  // Queues the task, waiting while the queue is full. "SDK.AsyncFunctionNotEnabled" when
  // there is no running pool, also for a submitter still waiting when the pool shuts down.
  // A task that throws ends only itself.
  base::Result<void> AddAsyncTask(AsyncTask task);
  // Closes the queue: the workers run what is queued and end; later submits are refused.
  // A later EnableAsync starts a new pool. Harmless when repeated.
  void Shutdown();

 private:
  std::shared_ptr<Logger> DefaultLogger();

  bool isInsecure_ = false;
  std::string regionId_;
  std::shared_ptr<Config> config_;
  std::string httpProxy_;
  std::string httpsProxy_;
  std::string noProxy_;
  std::map<std::string, std::string> userAgent_;
  std::shared_ptr<signers::Signer> signer_;
  std::optional<HttpClient> httpClient_;
  std::chrono::nanoseconds readTimeout_{0};
  std::chrono::nanoseconds connectTimeout_{0};

  mutable std::mutex logMu_;
  std::shared_ptr<Logger> logger_;

  std::mutex asyncMu_;
  std::shared_ptr<base::Chan<AsyncTask>> asyncTaskQueue_;
  bool isOpenAsync_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace morvex::sdk
