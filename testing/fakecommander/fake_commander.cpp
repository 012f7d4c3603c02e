// The fake commander of the tests (see fakecommander.h): serves commander.Commander on its
// --endpoint, writes its pid to --pidfile, registers with the agent using the token of its
// environment, restarts its server on SIGUSR1, and behaves as its mode says. A mode is one
// row of the table in Modes(); add a field and a row for a new behaviour.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"
#include "common/log/log.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/commander.grpc.pb.h"
#include "testing/fakecommander/fakecommander.h"

namespace {

using namespace std::chrono_literals;
namespace fc = morvex::fakecommander;

struct Mode {
  bool registers = true;           // registers with the token of its environment at start
  bool exitsAtOnce = false;        // exits with status 3 before anything else
  bool servesAtStart = true;       // false: serves only once SIGUSR1 arrives
  std::string apiVersion = "v1";   // its answer to ConnectFromAgent
  std::size_t logLineBytes = 0;    // one line of this many bytes to stdout at start
  bool exitsAfterSeconds = false;  // exits with status 0 after the settings' seconds
};

const std::map<std::string, Mode>& Modes() {
  static const std::map<std::string, Mode> modes = {
      {"normal", {}},
      {"never-registers", {.registers = false}},
      {"exits-before-registering", {.exitsAtOnce = true}},
      {"v2", {.apiVersion = "v2"}},
      {"serves-after-sigusr1", {.servesAtStart = false}},
      {"long-line", {.logLineBytes = 100 * 1024}},
      {"exits-after", {.exitsAfterSeconds = true}},
  };
  return modes;
}

fc::Settings g_settings;
Mode g_mode;
std::string g_endpoint;

void Event(const std::string& line) {
  if (g_settings.events.empty()) return;
  morvex::base::UniqueFd fd(
      ::open(g_settings.events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd) (void)morvex::base::WriteAll(fd.Get(), line + "\n");
}

fc::Settings ReadSettings(const std::string& dir) {
  fc::Settings s;
  std::ifstream in(dir + "/" + fc::kSettingsFile);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "name") s.name = value;
    if (key == "mode") s.mode = value;
    if (key == "seconds") s.seconds = std::atoi(value.c_str());
    if (key == "events") s.events = value;
  }
  return s;
}

class StderrWriter final : public morvex::log::Writer {
 public:
  morvex::base::Result<void> Write(std::string_view line) override {
    return morvex::base::WriteAll(2, line);
  }
};

// Registers with the agent on bus, proving token.
void Register(const std::string& bus, const std::string& token) {
  morvex::messagebus::buses::Endpoint endpoint;
  if (auto parsed = endpoint.Parse(bus); !parsed) {
    Event("register failed " + parsed.error().Message());
    return;
  }
  auto channel = morvex::messagebus::client::ConnectWithTimeout(
      morvex::log::GetLogger(), endpoint.GetProtocol(), endpoint.GetPath(), 5s);
  if (!channel) {
    Event("register failed " + channel.error().Message());
    return;
  }
  Event("token " + token);
  auto stub = ::commander::PellonAgent::NewStub(*channel);
  ::commander::RegisterCommanderReq req;
  req.set_pluginname(g_settings.name);
  req.set_handshaketoken(token);
  req.set_endpoint(g_endpoint);
  req.set_supportedapiversion("[\"v1\"]");
  ::commander::RegisterCommanderResp resp;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Status status = stub->RegisterCommander(&call, req, &resp);
  if (!status.ok()) {
    Event("register failed " + status.error_message());
    return;
  }
  Event("registered " + std::to_string(resp.status().statuscode()) + " " +
        resp.status().errmessage());
}

void Ok(::commander::RespStatus* status) {
  status->set_statuscode(0);
  status->set_errmessage("OK");
}

class FakeCommander final : public ::commander::Commander::Service {
 public:
  grpc::Status Handshake(grpc::ServerContext*, const ::commander::HandshakeReq* req,
                         ::commander::HandshakeResp* resp) override {
    Event("handshake");
    // Registers after answering, as a commander may.
    std::thread([bus = req->endpoint(), token = req->handshaketoken()] {
      std::this_thread::sleep_for(50ms);
      Register(bus, token);
    }).detach();
    Ok(resp->mutable_status());
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const ::commander::PingReq*,
                    ::commander::PingResp* resp) override {
    Ok(resp->mutable_status());
    return grpc::Status::OK;
  }
  grpc::Status ConnectFromAgent(grpc::ServerContext*, const ::commander::ConnectFromAgentReq*,
                                ::commander::ConnectFromAgentResp* resp) override {
    Ok(resp->mutable_status());
    resp->set_apiversion(g_mode.apiVersion);
    return grpc::Status::OK;
  }
};

std::shared_ptr<morvex::messagebus::server::Server> Serve(
    const morvex::messagebus::buses::Endpoint& endpoint) {
  // A socket left by an earlier server of ours goes first.
  (void)::unlink(endpoint.GetPath().c_str());
  auto service = std::make_shared<FakeCommander>();
  auto served = morvex::messagebus::server::ListenAndServe(
      morvex::log::GetLogger(), endpoint.GetProtocol(), endpoint.GetPath(), nullptr,
      {[service](morvex::messagebus::server::Registry& r) { r.Add(service); }});
  if (!served) {
    Event("serve failed " + served.error().Message());
    return nullptr;
  }
  Event("serving " + endpoint.String());
  return *served;
}

[[noreturn]] void End(int status) {
  Event("exit " + std::to_string(status));
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string pidFile, endpointText, args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args += " " + a;
    if (a == "--pidfile" && i + 1 < argc) pidFile = argv[i + 1];
    if (a == "--endpoint" && i + 1 < argc) endpointText = argv[i + 1];
  }
  std::string self = argv[0];
  const auto slash = self.rfind('/');
  g_settings = ReadSettings(slash == std::string::npos ? "." : self.substr(0, slash));
  morvex::log::GetLogger().SetOutput(std::make_shared<StderrWriter>());
  Event("started " + std::to_string(::getpid()) + args);

  auto mode = Modes().find(g_settings.mode);
  if (argc < 2 || std::string(argv[1]) != "run-server" || mode == Modes().end()) {
    std::fprintf(stderr, "usage: %s run-server --pidfile <file> --endpoint <endpoint>\n", argv[0]);
    End(2);
  }
  g_mode = mode->second;
  if (g_mode.exitsAtOnce) End(3);
  if (g_mode.logLineBytes > 0) {
    std::string line(g_mode.logLineBytes, 'x');
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::printf("fake commander %d starting\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (!pidFile.empty()) std::ofstream(pidFile, std::ios::trunc) << ::getpid() << "\n";

  morvex::messagebus::buses::Endpoint endpoint;
  if (auto parsed = endpoint.Parse(endpointText); !parsed) End(2);
  g_endpoint = endpoint.String();
  std::shared_ptr<morvex::messagebus::server::Server> server;
  if (g_mode.servesAtStart) server = Serve(endpoint);

  const char* token = std::getenv("QORV_HANDSHAKE_TOKEN");
  const char* bus = std::getenv("QORV_AGENT_MESSAGEBUS");
  if (g_mode.registers && server && token != nullptr && *token != '\0' && bus != nullptr) {
    Register(bus, token);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_settings.seconds);
  for (;;) {
    timespec wait{1, 0};
    if (g_mode.exitsAfterSeconds) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) End(0);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    int sig = ::sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGUSR1) {
      Event("restart");
      server.reset();
      server = Serve(endpoint);
    } else if (sig == SIGTERM || sig == SIGINT) {
      End(0);
    }
  }
}
