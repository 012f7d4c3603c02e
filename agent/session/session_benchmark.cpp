// Keystroke-to-echo round trip of a shell session and port-forward throughput, both over
// a loopback session web socket to the fake server.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "agent/session/port/port.h"
#include "agent/session/shell/shell.h"
#include "agent/session/test_fixture.h"

namespace morvex::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Bench {
  server::FakeServer server;
  std::shared_ptr<base::ChanneledCancelFlag> flag = base::NewChanneledCancelFlag();
  std::shared_ptr<channel::SessionChannel> channel;
  std::shared_ptr<server::WebSocketPeer> peer;

  explicit Bench(channel::InputStreamMessageHandler handler) {
    server.EnableWebSocket(sessiontest::kPath);
    sessiontest::TrustServer(server);
    channel = *channel::SessionChannel::NewSessionChannel(
        "wss://" + server.HostPort() + sessiontest::kPath + "?channelId=abc", "abc", handler, flag);
    (void)channel->Open();
    peer = server.WaitWebSocket();
  }
  ~Bench() {
    flag->Set(base::State::kCompleted);
    channel->Close();
  }
  // Output until want appears.
  std::string Until(const std::string& want, std::string& out) {
    while (out.find(want) == std::string::npos) {
      auto raw = peer->Receive(10s);
      if (!raw) break;
      message::Message m;
      if (m.Deserialize(*raw)) out += m.Payload;
    }
    return out;
  }
};

void BM_ShellKeystrokeEcho(benchmark::State& state) {
  const auto flowLimit = static_cast<int32_t>(state.range(0));
  shell::ShellOptions options;
  options.firstReadDelay = 0ms;
  auto plugin = shell::ShellPlugin::NewShellPlugin("abc", "sh", "root", "", flowLimit, options);
  std::weak_ptr<shell::ShellPlugin> weak = plugin;
  Bench b([weak](const message::Message& m) -> base::Result<void> {
    if (auto p = weak.lock()) return p->InputStreamMessageHandler(m);
    return {};
  });
  auto run = std::async(std::launch::async, [&] { return plugin->Execute(b.channel, b.flag); });
  std::string out;
  b.Until("# ", out);
  std::vector<double> ms;
  for (auto _ : state) {
    out.clear();
    auto start = Clock::now();
    b.peer->Send(sessiontest::Frame(message::kInputStreamData, "x"));
    b.Until("x", out);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms.empty() ? 0 : ms[ms.size() * 95 / 100];
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  b.flag->Set(base::State::kCompleted);
  run.wait();
}
BENCHMARK(BM_ShellKeystrokeEcho)->Arg(0)->Arg(16384000)->Iterations(200)->UseRealTime();

constexpr size_t kTransfer = 64 << 20;

int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Sends kTransfer bytes to the first client, then closes.
void ServeOnce(int listenFd) {
  int c = accept(listenFd, nullptr, nullptr);
  std::string chunk(1 << 16, 'z');
  for (size_t sent = 0; sent < kTransfer;) {
    ssize_t n = write(c, chunk.data(), std::min(chunk.size(), kTransfer - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(c);
}

void BM_PortForwardThroughput(benchmark::State& state) {
  for (auto _ : state) {
    int port;
    int lfd = ListenLoopback(port);
    std::thread source([lfd] { ServeOnce(lfd); });
    auto plugin = port::PortPlugin::NewPortPlugin("abc", "127.0.0.1", port, 32768000);
    std::weak_ptr<port::PortPlugin> weak = plugin;
    Bench b([weak](const message::Message& m) -> base::Result<void> {
      if (auto p = weak.lock()) return p->InputStreamMessageHandler(m);
      return {};
    });
    auto start = Clock::now();
    auto run = std::async(std::launch::async, [&] { return plugin->Execute(b.channel, b.flag); });
    size_t got = 0;
    while (got < kTransfer) {
      auto raw = b.peer->Receive(10s);
      if (!raw) break;
      got += raw->size() - message::kHeaderLength;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = static_cast<double>(got) / seconds / (1 << 20);
    source.join();
    close(lfd);
    b.flag->Set(base::State::kCompleted);
    run.wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations());
}
BENCHMARK(BM_PortForwardThroughput)->Iterations(3)->UseManualTime();

void BM_DirectLoopbackTCP(benchmark::State& state) {
  for (auto _ : state) {
    int port;
    int lfd = ListenLoopback(port);
    std::thread source([lfd] { ServeOnce(lfd); });
    auto start = Clock::now();
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string buf(2048, '\0');  // the port plug-in's read size
    size_t got = 0;
    ssize_t n;
    while ((n = read(c, buf.data(), buf.size())) > 0) got += static_cast<size_t>(n);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = static_cast<double>(got) / seconds / (1 << 20);
    close(c);
    source.join();
    close(lfd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations());
}
BENCHMARK(BM_DirectLoopbackTCP)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace morvex::session
