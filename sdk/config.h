// The client configuration of package sdk: retries, user agent, transport, asynchronous pool,
// scheme and time-out, with their defaults and chaining builders.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "common/requester/transport.h"

namespace morvex::sdk {

// A transport of any kind: sends one request and reads the reply. The client hands it the
// request as built and changes nothing of it.
using RoundTripFunc =
    std::function<base::Result<requester::HTTPResponse>(const requester::HTTPRequest&)>;

struct Config {
  // Retry a call after a send error or a status of 500 or more.
  bool AutoRetry = false;
  // Retries after the first attempt when AutoRetry is on.
  int MaxRetryTime = 3;
  // Appended to every User-Agent as " Extra/" and the text.
  std::string UserAgent;
  // Reserved.
  bool Debug = false;
  // The platform's own transport for the client's HTTP client.
  std::shared_ptr<requester::HTTPTransport> HttpTransport;
  // A transport of any kind; wins over HttpTransport.
  RoundTripFunc Transport;
  // Start the worker pool at initialisation, with WorkerPoolSize workers and a queue of
  // MaxTaskQueueSize tasks.
  bool EnableAsync = false;
  int MaxTaskQueueSize = 1000;
  int WorkerPoolSize = 5;
  // Scheme of requests that have none.
  std::string Scheme = "HTTPS";
  // Client-wide read time-out; zero: none.
  std::chrono::nanoseconds Timeout{0};

  Config& WithAutoRetry(bool v) { return AutoRetry = v, *this; }
  Config& WithMaxRetryTime(int v) { return MaxRetryTime = v, *this; }
  Config& WithUserAgent(std::string v) { return UserAgent = std::move(v), *this; }
  Config& WithDebug(bool v) { return Debug = v, *this; }
  Config& WithTimeout(std::chrono::nanoseconds v) { return Timeout = v, *this; }
  Config& WithHttpTransport(std::shared_ptr<requester::HTTPTransport> v) {
    return HttpTransport = std::move(v), *this;
  }
  Config& WithEnableAsync(bool v) { return EnableAsync = v, *this; }
  Config& WithMaxTaskQueueSize(int v) { return MaxTaskQueueSize = v, *this; }
  Config& WithWorkerPoolSize(int v) { return WorkerPoolSize = v, *this; }
  Config& WithScheme(std::string v) { return Scheme = std::move(v), *this; }
};

// A configuration with the defaults.
inline std::shared_ptr<Config> NewConfig() { return std::make_shared<Config>(); }

}  // namespace morvex::sdk
