// Output delivery over the central socket: unary WriteSubmissionOutput calls into the agent's
// own service (its per-call log lines formatted, then dropped) against the same bytes over a
// plain unix stream socket, each piece answered by 4 bytes. Compare the time per piece of
// the gRPC and the plain forms of the same size.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/commander.grpc.pb.h"

namespace morvex::commander {
namespace {

class Discard final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

class Sink final : public server::Submission {
 public:
  void WriteOutput(const std::string& output) override { bytes += output.size(); }
  void SetFinalStatus(int, int, std::optional<base::Error>) override {}
  std::atomic<size_t> bytes{0};
};

// The agent's service on the central endpoint of a private TMPDIR, and a client of it.
struct Agent {
  Agent() {
    std::string dir = (std::filesystem::temp_directory_path() / "ipc_bench.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    ::setenv("TMPDIR", dir.c_str(), 1);
    log::GetLogger().SetOutput(std::make_shared<Discard>());
    auto sink = std::make_shared<Sink>();
    server::SetSubmissionLookup(
        [sink](const std::string&) -> base::Result<std::shared_ptr<server::Submission>> {
          return sink;
        });
    auto endpoint = messagebus::buses::GetCentralEndpoint(true);
    path = endpoint.GetPath();
    server = messagebus::server::ListenAndServe(log::GetLogger(), "unix", path, nullptr,
                                                {server::RegisterPellonAgentServer})
                 .value();
    auto channel = messagebus::client::ConnectWithTimeout(log::GetLogger(), "unix", path,
                                                          std::chrono::seconds(10))
                       .value();
    stub = ::commander::PellonAgent::NewStub(channel);
  }
  std::string path;
  std::shared_ptr<messagebus::server::Server> server;
  std::unique_ptr<::commander::PellonAgent::Stub> stub;
};

Agent& GetAgent() {
  static Agent* agent = new Agent();
  return *agent;
}

void BM_GrpcWriteSubmissionOutput(benchmark::State& state) {
  Agent& agent = GetAgent();
  ::commander::WriteSubmissionOutputReq req;
  req.set_submissionid("t-1234567890_abcdefgh");
  req.mutable_output()->set_output(std::string(static_cast<size_t>(state.range(0)), 'x'));
  int32_t index = 0;
  for (auto _ : state) {
    req.mutable_output()->set_index(++index);
    ::commander::WriteSubmissionOutputResp resp;
    grpc::ClientContext ctx;
    grpc::Status status = agent.stub->WriteSubmissionOutput(&ctx, req, &resp);
    if (!status.ok() || resp.status().statuscode() != 0) state.SkipWithError("call failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, buf, n);
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The same pieces over a plain unix stream socket to a thread that answers each with 4 bytes.
void BM_PlainSocketRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string dir = (std::filesystem::temp_directory_path() / "plain_bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  std::string path = dir + "/plain.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread peer([listener, size] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string buf(size, '\0');
    while (ReadFull(fd, buf.data(), size) && WriteFull(fd, "OK\n\n", 4)) {
    }
    ::close(fd);
  });
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::string piece(size, 'x');
  char answer[4];
  for (auto _ : state) {
    if (!WriteFull(fd, piece.data(), size) || !ReadFull(fd, answer, 4)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::close(fd);
  peer.join();
  ::close(listener);
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// 10,000 pieces of 100 bytes, then 64 MiB as 1,024 pieces of 64 KiB.
BENCHMARK(BM_GrpcWriteSubmissionOutput)->Arg(100)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_PlainSocketRoundTrip)->Arg(100)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_GrpcWriteSubmissionOutput)->Arg(64 << 10)->Iterations(1024)->UseRealTime();
BENCHMARK(BM_PlainSocketRoundTrip)->Arg(64 << 10)->Iterations(1024)->UseRealTime();

}  // namespace
}  // namespace morvex::commander
