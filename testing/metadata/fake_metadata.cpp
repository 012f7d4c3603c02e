#include "testing/metadata/fake_metadata.h"

#include <httplib.h>
#include <strings.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/settings.h"

namespace morvex::metadata {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

struct FakeMetadataService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::vector<Reply>> scripts;
  std::map<std::string, size_t> served;  // replies already taken from each sequence
  Reply fallback{404, "", {}, {}, "text/plain"};
  std::vector<RecordedRequest> log;
  uint64_t releaseGeneration = 0;
  bool stopping = false;

  bool exported = false;
  std::optional<std::string> previousAddress;

  Reply Take(const std::string& path) {
    auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) return fallback;
    size_t& n = served[path];
    const Reply& r = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return r;
  }

  // Waits for d unless a release after generation `gen` (taken when the request was
  // logged, so a release right after a test saw the request still counts) or the shutdown
  // comes first.
  void Pause(std::chrono::milliseconds d, uint64_t gen) {
    if (d.count() <= 0) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping || releaseGeneration != gen; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      gen = releaseGeneration;
      RecordedRequest rec;
      rec.method = req.method;
      rec.path = req.path;
      for (const auto& [k, v] : req.headers) rec.headers[k] = v;
      rec.body = req.body;
      log.push_back(std::move(rec));
      reply = Take(req.path);
    }
    cv.notify_all();
    Pause(reply.delay, gen);
    res.status = reply.status;
    if (reply.bodyDelay.count() <= 0) {
      res.set_content(reply.body, reply.contentType);
      return;
    }
    auto body = std::make_shared<std::string>(reply.body);
    auto bodyDelay = reply.bodyDelay;
    res.set_content_provider(
        body->size(), reply.contentType,
        [this, body, bodyDelay, gen](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset == 0) Pause(bodyDelay, gen);
          sink.write(body->data() + offset, length);
          return true;
        });
  }
};

FakeMetadataService::FakeMetadataService() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl->server.set_keep_alive_timeout(1);
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake metadata service: cannot bind 127.0.0.1");
  // The socket listens from here on; connections wait in its backlog until accepted.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only acts on a running server, so wait until the accept loop is up.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMetadataService::~FakeMetadataService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->exported) {
    const std::string name(settings::kMetadataAddress.envName);
    if (impl_->previousAddress) {
      setenv(name.c_str(), impl_->previousAddress->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

int FakeMetadataService::Port() const { return impl_->port; }

std::string FakeMetadataService::Address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeMetadataService::URL(const std::string& path) const {
  return "http://" + Address() + path;
}

void FakeMetadataService::ExportAddress() {
  const std::string name(settings::kMetadataAddress.envName);
  if (!impl_->exported) {
    const char* old = std::getenv(name.c_str());
    if (old != nullptr) impl_->previousAddress = old;
    impl_->exported = true;
  }
  setenv(name.c_str(), Address().c_str(), 1);
}

void FakeMetadataService::Set(const std::string& path, Reply reply) {
  SetSequence(path, {std::move(reply)});
}

void FakeMetadataService::SetBody(const std::string& path, std::string body) {
  Reply r;
  r.body = std::move(body);
  Set(path, std::move(r));
}

void FakeMetadataService::SetSequence(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(replies);
  impl_->served[path] = 0;
}

void FakeMetadataService::Remove(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.erase(path);
  impl_->served.erase(path);
}

void FakeMetadataService::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
  impl_->served.clear();
}

void FakeMetadataService::SetFallback(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeMetadataService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeMetadataService::RequestsFor(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeMetadataService::CountFor(const std::string& path) const {
  return RequestsFor(path).size();
}

bool FakeMetadataService::WaitForRequests(const std::string& path, size_t n,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : impl_->log) count += r.path == path ? 1 : 0;
    return count >= n;
  });
}

void FakeMetadataService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

void FakeMetadataService::ReleaseDelays() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releaseGeneration;
  }
  impl_->cv.notify_all();
}

std::string RoleCredentialsPath(const std::string& role) {
  return "/latest/meta-data/quib/security-credentials/" + role;
}

std::string RoleCredentialsBody(const std::string& accessKeyId, const std::string& secret,
                                const std::string& token, const std::string& expiration,
                                const std::string& code) {
  return "{\"Code\":\"" + code + "\",\"AccessKeyId\":\"" + accessKeyId +
         "\",\"AccessKeySecret\":\"" + secret + "\",\"SecurityToken\":\"" + token +
         "\",\"Expiration\":\"" + expiration + "\",\"LastUpdated\":\"2024-05-01T08:30:00Z\"}";
}

}  // namespace morvex::metadata
