// The fake commander of the tests (see fakecommander.h): serves commander.Commander on its
// --endpoint, writes its pid to --pidfile, registers with the agent using the token of its
// environment, restarts its server on SIGUSR1, and behaves as its mode says. A mode is one
// row of the table in Modes(); add a field and a row for a new behaviour. The tasks it is
// given behave as their task mode says (a row of TaskModes()), recording each call.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

struct Final {
  std::string output;
  int exitCode = 0;
  int status = 0;
  std::string errorCode;  // with errorSubCode "Failed" and errorMessage "<code> failed"
};

// How one task goes, from its pre-check on.
struct TaskMode {
  std::string extraParams = "&x=1";  // the pre-check's extraTarskParams
  bool rejectsPreCheck = false;      // the pre-check's taskError
  bool rejectsPrepare = false;       // the prepare's taskError, its code "Prepare&x=1"
  bool failsSubmit = false;          // the submit's taskError
  std::string silentCall;            // this call is never answered
  std::vector<std::pair<int, std::string>> pieces = {{1, "<content>"}};  // index, text
  std::vector<Final> finals = {{}};  // finalisations, in this order
  bool exitsWhileRunning = false;    // ends the process after the pieces
  int writers = 0;  // >0: that many threads writing at once, the final status at time-out + 3 s
};

TaskMode With(void (*change)(TaskMode&)) {
  TaskMode m;
  change(m);
  return m;
}

const std::map<std::string, TaskMode>& TaskModes() {
  static const std::map<std::string, TaskMode> modes = {
      {"normal", {}},
      {"reject-precheck", With([](TaskMode& m) { m.rejectsPreCheck = true; })},
      {"reject-prepare", With([](TaskMode& m) { m.rejectsPrepare = true; })},
      {"bad-params", With([](TaskMode& m) { m.extraParams = "&x=1&y=a b#z"; })},
      {"fail-submit", With([](TaskMode& m) { m.failsSubmit = true; })},
      {"silent-PreCheckScript", With([](TaskMode& m) { m.silentCall = "PreCheckScript"; })},
      {"silent-PrepareScript", With([](TaskMode& m) { m.silentCall = "PrepareScript"; })},
      {"silent-SubmitScript", With([](TaskMode& m) { m.silentCall = "SubmitScript"; })},
      {"pieces-2-1", With([](TaskMode& m) {
         m.pieces = {{2, "two\n"}, {1, "one\n"}};
       })},
      {"finalise-twice", With([](TaskMode& m) {
         m.pieces = {};
         m.finals = {{"first\n", 3, 0, ""}, {"", 0, 1, "Second"}};
       })},
      {"never-finalises", With([](TaskMode& m) {
         m.pieces = {{1, "early\n"}};
         m.finals = {};
       })},
      {"exits-while-running", With([](TaskMode& m) {
         m.pieces = {{1, "before exit\n"}};
         m.exitsWhileRunning = true;
       })},
      {"race", With([](TaskMode& m) {
         m.finals = {{"final\n", 0, 0, ""}};
         m.writers = 8;
       })},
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

[[noreturn]] void End(int status) {
  Event("exit " + std::to_string(status));
  std::fflush(nullptr);
  ::_exit(status);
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
    if (key == "task") s.task = value;
    if (key == "pieces") s.pieces = std::atoi(value.c_str());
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

std::mutex g_busMu;
std::string g_bus;  // the agent's endpoint, from the environment or the last Handshake
std::unique_ptr<::commander::PellonAgent::Stub> g_agent;

::commander::PellonAgent::Stub* Agent() {
  std::lock_guard lock(g_busMu);
  if (g_agent) return g_agent.get();
  morvex::messagebus::buses::Endpoint endpoint;
  if (!endpoint.Parse(g_bus)) return nullptr;
  auto channel = morvex::messagebus::client::ConnectWithTimeout(
      morvex::log::GetLogger(), endpoint.GetProtocol(), endpoint.GetPath(), 5s);
  if (!channel) return nullptr;
  g_agent = ::commander::PellonAgent::NewStub(*channel);
  return g_agent.get();
}

std::atomic<int> g_index{0};

// One output piece; the agent's answer as an event.
void WritePiece(const std::string& id, int index, const std::string& text, bool quiet = false) {
  auto* agent = Agent();
  if (agent == nullptr) return Event("write failed no agent");
  ::commander::WriteSubmissionOutputReq req;
  req.set_submissionid(id);
  req.mutable_output()->set_index(index);
  req.mutable_output()->set_output(text);
  ::commander::WriteSubmissionOutputResp resp;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Status status = agent->WriteSubmissionOutput(&call, req, &resp);
  if (quiet) return;
  Event("wrote " + std::to_string(index) + " " +
        (status.ok() ? std::to_string(resp.status().statuscode()) + " " + resp.status().errmessage()
                     : "failed " + status.error_message()));
}

void Finalise(const std::string& id, const Final& f) {
  auto* agent = Agent();
  if (agent == nullptr) return Event("finalise failed no agent");
  ::commander::FinalizeSubmissionStatusReq req;
  req.set_submissionid(id);
  req.mutable_output()->set_index(++g_index);
  req.mutable_output()->set_output(f.output);
  req.mutable_result()->set_exitcode(f.exitCode);
  req.mutable_result()->set_taskstatus(f.status);
  if (!f.errorCode.empty()) {
    auto* e = req.mutable_result()->mutable_taskerror();
    e->set_errorcode(f.errorCode);
    e->set_errorsubcode("Failed");
    e->set_errormessage(f.errorCode + " failed");
  }
  ::commander::FinalizeSubmissionStatusResp resp;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Status status = agent->FinalizeSubmissionStatus(&call, req, &resp);
  Event("finalised " + std::to_string(f.exitCode) + " " +
        (status.ok() ? std::to_string(resp.status().statuscode()) + " " + resp.status().errmessage()
                     : "failed " + status.error_message()));
}

// What the fake knows of one submission.
struct Submission {
  TaskMode mode;
  std::string content;
  int64_t timeout = 0;
};

std::mutex g_submissionsMu;
std::map<std::string, Submission> g_submissions;

Submission Find(const std::string& id) {
  std::lock_guard lock(g_submissionsMu);
  auto it = g_submissions.find(id);
  return it == g_submissions.end() ? Submission{} : it->second;
}

// Holds a call it must not answer until the process ends (or for two minutes).
void Silence(const std::string& method, const Submission& s) {
  if (s.mode.silentCall != method) return;
  Event("silent " + method);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, 120s, [] { return false; });
}

void SetTaskError(::commander::TaskError* e, const std::string& code) {
  e->set_errorcode(code);
  e->set_errorsubcode(code + "Rejected");
  e->set_errormessage(code + " rejected by the fake");
}

// The run of a submitted task, on a thread of its own.
void Run(std::string id, Submission s) {
  const TaskMode& m = s.mode;
  auto start = std::chrono::steady_clock::now();
  auto piece = [&](const std::pair<int, std::string>& p) {
    WritePiece(id, p.first, p.second == "<content>" ? s.content : p.second);
  };
  if (m.writers > 0) {
    // Concurrent pieces until a little after the final status, then a few late ones.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    const int count = g_settings.pieces > 0 ? g_settings.pieces : 50;
    for (int w = 0; w < m.writers; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < count && !stop; ++i) {
          WritePiece(id, w * count + i, std::string(20000, static_cast<char>('a' + w)) + "\n",
                     true);
        }
      });
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(s.timeout) + 3s);
    for (const Final& f : m.finals) Finalise(id, f);
    for (int i = 0; i < 20; ++i) WritePiece(id, 100000 + i, "late\n", true);
    stop = true;
    for (auto& t : writers) t.join();
    Event("race done");
    return;
  }
  for (const auto& p : m.pieces) piece(p);
  if (m.exitsWhileRunning) {
    std::this_thread::sleep_for(200ms);
    End(0);
  }
  for (const Final& f : m.finals) Finalise(id, f);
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
    {
      std::lock_guard lock(g_busMu);
      if (g_bus != req->endpoint()) g_agent.reset();
      g_bus = req->endpoint();
    }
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

  grpc::Status PreCheckScript(grpc::ServerContext*, const ::commander::PreCheckScriptReq* req,
                              ::commander::PreCheckScriptResp* resp) override {
    Event("call PreCheckScript " + req->submissionid() + " " + req->commandtype() + " " +
          std::to_string(req->timeout()) + " " + req->annotation());
    // The task mode: the container's name when it names one, else the settings' task.
    Submission s;
    s.timeout = req->timeout();
    std::string name = g_settings.task;
    for (const auto& [key, mode] : TaskModes()) {
      if (req->annotation().find("\"containerName\":\"" + key + "\"") != std::string::npos) {
        name = key;
      }
    }
    auto mode = TaskModes().find(name);
    s.mode = mode == TaskModes().end() ? TaskMode{} : mode->second;
    {
      std::lock_guard lock(g_submissionsMu);
      g_submissions[req->submissionid()] = s;
    }
    Silence("PreCheckScript", s);
    if (s.mode.rejectsPreCheck) SetTaskError(resp->mutable_taskerror(), "PreCheck");
    Ok(resp->mutable_status());
    resp->set_extratarskparams(s.mode.extraParams);
    return grpc::Status::OK;
  }
  grpc::Status PrepareScript(grpc::ServerContext*, const ::commander::PrepareScriptReq* req,
                             ::commander::PrepareScriptResp* resp) override {
    Event("call PrepareScript " + req->submissionid());
    Submission s = Find(req->submissionid());
    Silence("PrepareScript", s);
    if (s.mode.rejectsPrepare) {
      SetTaskError(resp->mutable_taskerror(), "Prepare&x=1");
      return grpc::Status::OK;
    }
    {
      std::lock_guard lock(g_submissionsMu);
      g_submissions[req->submissionid()].content = req->content();
    }
    Ok(resp->mutable_status());
    return grpc::Status::OK;
  }
  grpc::Status SubmitScript(grpc::ServerContext*, const ::commander::SubmitScriptReq* req,
                            ::commander::SubmitScriptResp* resp) override {
    Event("call SubmitScript " + req->submissionid());
    Submission s = Find(req->submissionid());
    Silence("SubmitScript", s);
    Ok(resp->mutable_status());
    if (s.mode.failsSubmit) {
      SetTaskError(resp->mutable_taskerror(), "Submit");
      return grpc::Status::OK;
    }
    std::thread(Run, req->submissionid(), std::move(s)).detach();
    return grpc::Status::OK;
  }
  grpc::Status CancelSubmitted(grpc::ServerContext*, const ::commander::CancelSubmittedReq* req,
                               ::commander::CancelSubmittedResp* resp) override {
    Event("call CancelSubmitted " + req->submissionid());
    Ok(resp->mutable_status());
    return grpc::Status::OK;
  }
  grpc::Status CleanUpSubmitted(grpc::ServerContext*, const ::commander::CleanUpSubmittedReq* req,
                                ::commander::CleanUpSubmittedResp* resp) override {
    Event("call CleanUpSubmitted " + req->submissionid());
    Ok(resp->mutable_status());
    return grpc::Status::OK;
  }
  grpc::Status DisposeSubmission(grpc::ServerContext*, const ::commander::DisposeSubmissionReq* req,
                                 ::commander::DisposeSubmissionResp* resp) override {
    Event("call DisposeSubmission " + req->submissionid());
    {
      std::lock_guard lock(g_submissionsMu);
      g_submissions.erase(req->submissionid());
    }
    Ok(resp->mutable_status());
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
  if (bus != nullptr) g_bus = bus;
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
