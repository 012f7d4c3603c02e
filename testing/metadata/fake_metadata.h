// Package metadata (tests only): a fake instance metadata service on loopback HTTP. Tests
// script replies per path (body, status, delay before the reply, a body that stalls after the
// headers, a sequence of replies), read the log of every request, and point the programs at
// it through the metadata address setting. Depends on base and base/settings only; no
// production code may link it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvex::metadata {

// One scripted reply.
struct Reply {
  int status = 200;
  std::string body;
  // Waited before anything is sent (a service that hangs: a long delay).
  std::chrono::milliseconds delay{0};
  // Waited after the status line and headers, before the body (a body that never comes).
  std::chrono::milliseconds bodyDelay{0};
  std::string contentType = "text/plain";
};

// One request the service received.
struct RecordedRequest {
  std::string method;
  std::string path;
  // Header names as sent; a name sent twice keeps the last value.
  std::map<std::string, std::string> headers;
  std::string body;
  // The value of a header, compared without regard to case; "" when absent.
  std::string Header(const std::string& name) const;
};

// The path and a reply body of the instance-role credentials of role.
std::string RoleCredentialsPath(const std::string& role);
std::string RoleCredentialsBody(const std::string& accessKeyId, const std::string& secret,
                                const std::string& token, const std::string& expiration,
                                const std::string& code = "Success");

class FakeMetadataService {
 public:
  // Starts listening on 127.0.0.1 at a free port. Unscripted paths answer 404.
  FakeMetadataService();
  // Ends pending delays at once, stops the server and restores the metadata address
  // setting when ExportAddress changed it.
  ~FakeMetadataService();
  FakeMetadataService(const FakeMetadataService&) = delete;
  FakeMetadataService& operator=(const FakeMetadataService&) = delete;

  int Port() const;
  // "127.0.0.1:<port>", the form of the metadata address setting.
  std::string Address() const;
  // "http://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path) const;

  // Sets MORVEX_PELLON_METADATA_ADDRESS to Address() until this service is destroyed.
  void ExportAddress();

  // The reply for every request to path (the query is not part of the path).
  void Set(const std::string& path, Reply reply);
  // Shorthand: status 200 with this body.
  void SetBody(const std::string& path, std::string body);
  // Successive replies for path; the last one repeats.
  void SetSequence(const std::string& path, std::vector<Reply> replies);
  // Back to the fallback reply for path / for every path.
  void Remove(const std::string& path);
  void Clear();
  // The reply for unscripted paths (404 with an empty body at first).
  void SetFallback(Reply reply);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
  size_t CountFor(const std::string& path) const;
  // Waits until at least n requests for path arrived; false when the deadline passed first.
  bool WaitForRequests(const std::string& path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void ClearRequests();

  // Ends every pending delay now (the replies are then sent at once).
  void ReleaseDelays();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvex::metadata
