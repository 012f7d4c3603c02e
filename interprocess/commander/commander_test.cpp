// The commander protocol over real unix sockets: the agent's client against a fake commander
// with scripted replies, and the agent's PellonAgent service with test registry hooks.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/log/log.h"
#include "common/util/http_test_support.h"
#include "interprocess/commander/client/client.h"
#include "interprocess/commander/commander_error.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/commander.grpc.pb.h"

namespace morvex::commander {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A commander whose replies the test scripts; it records what it was sent.
class FakeCommander final : public ::commander::Commander::Service {
 public:
  std::mutex mu;
  grpc::Status transport = grpc::Status::OK;
  ::commander::ConnectFromAgentResp connect;
  bool connectNeverAnswers = false;
  ::commander::PreCheckScriptResp precheck;
  ::commander::PrepareScriptResp prepare;
  ::commander::SubmitScriptResp submit;
  ::commander::CancelSubmittedResp cancel;
  ::commander::CleanUpSubmittedResp cleanup;
  ::commander::DisposeSubmissionResp dispose;
  std::optional<::commander::PreCheckScriptReq> precheckSeen;
  std::optional<::commander::ConnectFromAgentReq> connectSeen;

  grpc::Status ConnectFromAgent(grpc::ServerContext* ctx,
                                const ::commander::ConnectFromAgentReq* req,
                                ::commander::ConnectFromAgentResp* resp) override {
    bool silent;
    {
      std::lock_guard lock(mu);
      connectSeen = *req;
      *resp = connect;
      silent = connectNeverAnswers;
    }
    // Answers only once the caller has given up (or after a long while).
    auto until = std::chrono::steady_clock::now() + 30s;
    while (silent && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return Reply();
  }
  grpc::Status PreCheckScript(grpc::ServerContext*, const ::commander::PreCheckScriptReq* req,
                              ::commander::PreCheckScriptResp* resp) override {
    std::lock_guard lock(mu);
    precheckSeen = *req;
    *resp = precheck;
    return transport;
  }
  grpc::Status PrepareScript(grpc::ServerContext*, const ::commander::PrepareScriptReq*,
                             ::commander::PrepareScriptResp* resp) override {
    std::lock_guard lock(mu);
    *resp = prepare;
    return transport;
  }
  grpc::Status SubmitScript(grpc::ServerContext*, const ::commander::SubmitScriptReq*,
                            ::commander::SubmitScriptResp* resp) override {
    std::lock_guard lock(mu);
    *resp = submit;
    return transport;
  }
  grpc::Status CancelSubmitted(grpc::ServerContext*, const ::commander::CancelSubmittedReq*,
                               ::commander::CancelSubmittedResp* resp) override {
    std::lock_guard lock(mu);
    *resp = cancel;
    return transport;
  }
  grpc::Status CleanUpSubmitted(grpc::ServerContext*, const ::commander::CleanUpSubmittedReq*,
                                ::commander::CleanUpSubmittedResp* resp) override {
    std::lock_guard lock(mu);
    *resp = cleanup;
    return transport;
  }
  grpc::Status DisposeSubmission(grpc::ServerContext*, const ::commander::DisposeSubmissionReq*,
                                 ::commander::DisposeSubmissionResp* resp) override {
    std::lock_guard lock(mu);
    *resp = dispose;
    return transport;
  }

 private:
  grpc::Status Reply() {
    std::lock_guard lock(mu);
    return transport;
  }
};

void SetStatus(::commander::RespStatus* s, int code, const std::string& message) {
  s->set_statuscode(code);
  s->set_errmessage(message);
}

void SetTaskError(::commander::TaskError* t) {
  t->set_errorcode("CommanderTaskError");
  t->set_errorsubcode("Rejected");
  t->set_errormessage("not in this container");
}

class CommanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const fs::path base = fs::temp_directory_path();
    std::string pattern = (base / "commander_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log::GetLogger().SetOutput(out_);
    auto served = messagebus::server::ListenAndServe(
        log::GetLogger(), "unix", CommanderSock(), nullptr,
        {[this](messagebus::server::Registry& r) { r.Add(fake_); }});
    ASSERT_TRUE(served) << served.error().Message();
    commanderServer_ = *served;
  }
  void TearDown() override {
    agentServer_.reset();
    commanderServer_.reset();
    server::SetCommanderLookup(nullptr);
    server::SetSubmissionLookup(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string CommanderSock() const { return (dir_ / "commander.sock").string(); }
  std::string AgentSock() const { return (dir_ / "agent.sock").string(); }

  std::unique_ptr<client::CommanderClient> Client() {
    auto channel =
        messagebus::client::ConnectWithTimeout(log::GetLogger(), "unix", CommanderSock(), 10s);
    EXPECT_TRUE(channel);
    return std::make_unique<client::CommanderClient>(*channel);
  }

  // The agent's service on its own socket, and a client of it.
  std::unique_ptr<::commander::PellonAgent::Stub> Agent() {
    auto served = messagebus::server::ListenAndServe(log::GetLogger(), "unix", AgentSock(), nullptr,
                                                     {server::RegisterPellonAgentServer});
    EXPECT_TRUE(served);
    agentServer_ = *served;
    auto channel =
        messagebus::client::ConnectWithTimeout(log::GetLogger(), "unix", AgentSock(), 10s);
    EXPECT_TRUE(channel);
    return ::commander::PellonAgent::NewStub(*channel);
  }

  fs::path dir_;
  std::shared_ptr<util::testsupport::MemoryWriter> out_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
  std::shared_ptr<messagebus::server::Server> commanderServer_;
  std::shared_ptr<messagebus::server::Server> agentServer_;
};

TEST_F(CommanderTest, ClientMapsRepliesToCommanderErrors) {
  using Call = std::function<base::Result<void>(client::CommanderClient&)>;
  const log::FieldLogger& logger = log::GetLogger();
  base::Context none;
  Call precheck = [&](client::CommanderClient& c) -> base::Result<void> {
    auto r = c.PreCheckScript(logger, none, "t_1", "RunShellScript", 60, "/", "root", "pw", {});
    if (!r) return base::Fail(r.error());
    return {};
  };
  Call prepare = [&](client::CommanderClient& c) {
    return c.PrepareScript(logger, none, "t_1", "echo");
  };
  Call submit = [&](client::CommanderClient& c) { return c.SubmitScript(logger, none, "t_1"); };
  Call cancel = [&](client::CommanderClient& c) { return c.CancelSubmitted(logger, none, "t_1"); };
  Call cleanup = [&](client::CommanderClient& c) {
    return c.CleanUpSubmitted(logger, none, "t_1");
  };
  Call dispose = [&](client::CommanderClient& c) {
    return c.DisposeSubmission(logger, none, "t_1");
  };

  struct Case {
    std::string name;
    std::function<void(FakeCommander&)> script;
    Call call;
    std::string error;  // empty: success
  };
  const std::string taskError = "CommanderTaskError.Rejected: not in this container";
  const Case cases[] = {
      {"transport error",
       [](FakeCommander& f) { f.transport = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); },
       submit, "IpcError.RequestError: request fail, rpc error: code = Unavailable desc = down"},
      {"task error with status 0",
       [](FakeCommander& f) { SetTaskError(f.submit.mutable_taskerror()); }, submit, taskError},
      {"task error beats a non-zero status",
       [](FakeCommander& f) {
         SetStatus(f.precheck.mutable_status(), 1, "bad");
         SetTaskError(f.precheck.mutable_taskerror());
       },
       precheck, taskError},
      {"task error in prepare",
       [](FakeCommander& f) { SetTaskError(f.prepare.mutable_taskerror()); }, prepare, taskError},
      {"non-zero status", [](FakeCommander& f) { SetStatus(f.prepare.mutable_status(), 3, "bad"); },
       prepare, "IpcError.RequestError: response status no-zero, bad"},
      {"non-zero status in clean-up",
       [](FakeCommander& f) { SetStatus(f.cleanup.mutable_status(), 2, "busy"); }, cleanup,
       "IpcError.RequestError: response status no-zero, busy"},
      {"non-zero status in dispose",
       [](FakeCommander& f) { SetStatus(f.dispose.mutable_status(), 1, "gone"); }, dispose,
       "IpcError.RequestError: response status no-zero, gone"},
      {"no status field", [](FakeCommander&) {}, cancel, ""},
      {"status 0", [](FakeCommander& f) { SetStatus(f.submit.mutable_status(), 0, "OK"); }, submit,
       ""},
  };
  auto c = Client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(fake_->mu);
      fake_->transport = grpc::Status::OK;
      fake_->precheck.Clear();
      fake_->prepare.Clear();
      fake_->submit.Clear();
      fake_->cleanup.Clear();
      fake_->dispose.Clear();
      k.script(*fake_);
    }
    auto result = k.call(*c);
    if (k.error.empty()) {
      EXPECT_TRUE(result) << result.error().Message();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), k.error);
    EXPECT_NE(result.error().As<CommanderError>(), nullptr);
  }
  // A closed client fails as a transport failure.
  c->Close();
  auto closed = c->SubmitScript(logger, none, "t_1");
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), HasSubstr("IpcError.RequestError: request fail, "));
}

TEST_F(CommanderTest, PreCheckSendsTheTaskAndSortedAnnotations) {
  fake_->precheck.set_extratarskparams("&container=c1");
  auto c = Client();
  auto extra = c->PreCheckScript(log::GetLogger(), {}, "t_1", "RunShellScript", 60, "/w", "root",
                                 "secret-pw", {{"z", "last"}, {"a", "first"}, {"m", "\"q\""}});
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_EQ(*extra, "&container=c1");
  ASSERT_TRUE(fake_->precheckSeen);
  EXPECT_EQ(fake_->precheckSeen->annotation(), R"({"a":"first","m":"\"q\"","z":"last"})");
  EXPECT_EQ(fake_->precheckSeen->timeout(), 60);
  EXPECT_EQ(fake_->precheckSeen->password(), "secret-pw");
  EXPECT_THAT(out_->Text(), HasSubstr("Request PreCheckScript"));
  EXPECT_THAT(out_->Text(), Not(HasSubstr("secret-pw")));

  // Annotations that are not UTF-8 fail before the call.
  fake_->precheckSeen.reset();
  auto bad = c->PreCheckScript(log::GetLogger(), {}, "t_2", "RunShellScript", 60, "/", "root", "",
                               {{"k", "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("IpcError.RequestError: marshal annotation fail, "));
  EXPECT_FALSE(fake_->precheckSeen);
}

// A registry holding one commander "cmd" whose start waits for the token "tok".
struct TestRegistry {
  std::mutex mu;
  bool pending = true;
  std::optional<std::string> done;
  std::shared_ptr<client::CommanderClient> client;

  class Pending final : public server::PendingCommander {
   public:
    explicit Pending(TestRegistry& r) : r_(r) {}
    base::Result<std::shared_ptr<client::CommanderClient>> CreateClient(
        const std::string& protocol, const std::string& path) override {
      auto channel = messagebus::client::ConnectWithTimeout(log::GetLogger(), protocol, path, 5s);
      if (!channel) {
        return base::Fail(NewCommanderError("StartCommanderFailed", "CreateClientFailed",
                                            channel.error().Message()));
      }
      auto c = std::make_shared<client::CommanderClient>(*channel);
      std::lock_guard lock(r_.mu);
      r_.client = c;
      return c;
    }
    void HandShakeDone(const std::string& token) override {
      std::lock_guard lock(r_.mu);
      r_.done = token;
    }

   private:
    TestRegistry& r_;
  };

  server::CommanderLookup Lookup() {
    return [this](const std::string& name, const std::string& token)
               -> base::Result<std::shared_ptr<server::PendingCommander>> {
      if (name != "cmd") return base::Fail(base::Error("commander not found"));
      std::lock_guard lock(mu);
      if (!pending) return base::Fail(base::Error("commander's handshake not found"));
      if (token != "tok") return base::Fail(base::Error("commander's handshake not match"));
      return std::make_shared<Pending>(*this);
    };
  }
};

TEST_F(CommanderTest, RegisterCommanderAnswersEveryOutcomeInItsStatus) {
  struct Case {
    std::string name;
    std::string plugin = "cmd", token = "tok", endpoint = "";  // empty: the fake's
    bool pending = true;
    std::function<void(FakeCommander&)> script = [](FakeCommander& f) {
      f.connect.set_apiversion("v1");
    };
    int status = 0;
    std::string message = "";
    bool handshakeDone = false;
  };
  const Case cases[] = {
      {.name = "registered", .status = 0, .message = "OK", .handshakeDone = true},
      {.name = "wrong token",
       .token = "other",
       .status = 1,
       .message = "Unknown commander: commander's handshake not match",
       .handshakeDone = false},
      {.name = "none pending",
       .pending = false,
       .status = 1,
       .message = "Unknown commander: commander's handshake not found",
       .handshakeDone = false},
      {.name = "commander missing",
       .plugin = "nope",
       .status = 1,
       .message = "Unknown commander: commander not found",
       .handshakeDone = false},
      {.name = "endpoint without separator",
       .endpoint = "unix:/x",
       .status = 1,
       .message = "Invalid endpoint: unix:/xunknown endpoint",
       .handshakeDone = false},
      {.name = "dial failure",
       .endpoint = "tcp://127.0.0.1:1",
       .status = 1,
       .message = "Client failed: StartCommanderFailed.CreateClientFailed: Unsupported endpoint "
                  "protocol",
       .handshakeDone = false},
      {.name = "connect refused by the commander",
       .script = [](FakeCommander& f) { SetStatus(f.connect.mutable_status(), 1, "busy"); },
       .status = 1,
       .message = "Connect from agent failed: busy",
       .handshakeDone = false},
      {.name = "connect transport failure",
       .script =
           [](FakeCommander& f) { f.transport = grpc::Status(grpc::StatusCode::INTERNAL, "boom"); },
       .status = 1,
       .message = "Connect from agent failed: rpc error: code = Internal desc = boom",
       .handshakeDone = false},
      {.name = "other api version",
       .script = [](FakeCommander& f) { f.connect.set_apiversion("v2"); },
       .status = 1,
       .message = "Api versions of commander[v2] agent[v1] not match",
       .handshakeDone = true},
      {.name = "commander never answers",
       .script = [](FakeCommander& f) { f.connectNeverAnswers = true; },
       .status = 1,
       .message = "Connect from agent failed: rpc error: code = DeadlineExceeded desc = Deadline "
                  "Exceeded",
       .handshakeDone = false},
  };
  auto agent = Agent();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestRegistry registry;
    registry.pending = k.pending;
    server::SetCommanderLookup(registry.Lookup());
    {
      std::lock_guard lock(fake_->mu);
      fake_->transport = grpc::Status::OK;
      fake_->connect.Clear();
      fake_->connectNeverAnswers = false;
      fake_->connectSeen.reset();
      k.script(*fake_);
    }
    out_->Clear();
    ::commander::RegisterCommanderReq req;
    req.set_pluginname(k.plugin);
    req.set_handshaketoken(k.token);
    req.set_endpoint(k.endpoint.empty() ? "unix://" + CommanderSock() : k.endpoint);
    ::commander::RegisterCommanderResp resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    ASSERT_TRUE(agent->RegisterCommander(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status().statuscode(), k.status);
    EXPECT_EQ(resp.status().errmessage(), k.message);
    EXPECT_EQ(registry.done.has_value(), k.handshakeDone);
    if (k.handshakeDone) {
      EXPECT_EQ(*registry.done, "tok");
      ASSERT_TRUE(fake_->connectSeen);
      EXPECT_EQ(fake_->connectSeen->supportedapiversion(), R"(["v1"])");
    }
    std::string text = out_->Text();
    EXPECT_THAT(text,
                HasSubstr("Req: pluginName[" + k.plugin + "] endpoint[" + req.endpoint() + "]"));
    EXPECT_THAT(text, HasSubstr("Resp: &{StatusCode:" + std::to_string(k.status) + " ErrMessage:"));
    EXPECT_THAT(text, HasSubstr("role=server"));
    EXPECT_THAT(text, Not(HasSubstr("tok\""))) << "the token reached the log";
    EXPECT_THAT(text, Not(HasSubstr("=tok")));
    server::SetCommanderLookup(nullptr);
  }
}

struct RecordingSubmission final : server::Submission {
  std::mutex mu;
  std::vector<std::string> outputs;
  std::optional<std::tuple<int, int, std::optional<base::Error>>> final;
  void WriteOutput(const std::string& output) override {
    std::lock_guard lock(mu);
    outputs.push_back(output);
  }
  void SetFinalStatus(int exitCode, int taskStatus, std::optional<base::Error> err) override {
    std::lock_guard lock(mu);
    if (!final) final.emplace(exitCode, taskStatus, std::move(err));
  }
};

TEST_F(CommanderTest, OutputAndFinalStatusReachTheSubmission) {
  auto agent = Agent();
  auto write = [&](const std::string& id, const std::string& text) {
    ::commander::WriteSubmissionOutputReq req;
    req.set_submissionid(id);
    req.mutable_output()->set_index(3);
    req.mutable_output()->set_output(text);
    ::commander::WriteSubmissionOutputResp resp;
    grpc::ClientContext ctx;
    EXPECT_TRUE(agent->WriteSubmissionOutput(&ctx, req, &resp).ok());
    return resp.status();
  };
  auto finalize = [&](const std::string& id,
                      std::function<void(::commander::FinalizeSubmissionStatusReq&)> fill) {
    ::commander::FinalizeSubmissionStatusReq req;
    req.set_submissionid(id);
    if (fill) fill(req);
    ::commander::FinalizeSubmissionStatusResp resp;
    grpc::ClientContext ctx;
    EXPECT_TRUE(agent->FinalizeSubmissionStatus(&ctx, req, &resp).ok());
    return resp.status();
  };

  // Nothing installed yet: every submission is unknown.
  for (const auto& status : {write("t_1", "x"), finalize("t_1", nullptr)}) {
    EXPECT_EQ(status.statuscode(), 1);
    EXPECT_EQ(status.errmessage(), "submission not exist");
  }

  auto running = std::make_shared<RecordingSubmission>();
  auto bare = std::make_shared<RecordingSubmission>();
  server::SetSubmissionLookup(
      [&](const std::string& id) -> base::Result<std::shared_ptr<server::Submission>> {
        if (id == "t_1") return running;
        if (id == "t_2") return bare;
        return base::Fail(base::Error("submission not exist"));
      });
  EXPECT_EQ(write("t_1", "hello ").errmessage(), "OK");
  EXPECT_EQ(write("t_9", "lost").errmessage(), "submission not exist");
  auto done = finalize("t_1", [](auto& req) {
    req.mutable_output()->set_output("world");
    req.mutable_result()->set_exitcode(7);
    req.mutable_result()->set_taskstatus(1);
    SetTaskError(req.mutable_result()->mutable_taskerror());
  });
  EXPECT_EQ(done.statuscode(), 0);
  EXPECT_EQ(done.errmessage(), "OK");
  EXPECT_EQ(running->outputs, (std::vector<std::string>{"hello ", "world"}));
  ASSERT_TRUE(running->final);
  EXPECT_EQ(std::get<0>(*running->final), 7);
  EXPECT_EQ(std::get<1>(*running->final), 1);
  ASSERT_TRUE(std::get<2>(*running->final));
  EXPECT_EQ(std::get<2>(*running->final)->Message(),
            "CommanderTaskError.Rejected: not in this container");
  EXPECT_NE(std::get<2>(*running->final)->As<CommanderError>(), nullptr);
  EXPECT_THAT(out_->Text(), HasSubstr("Req: index[0] len[5] exitCode[7] status[1] taskErr: "
                                      "&{ErrorCode:CommanderTaskError ErrorSubCode:Rejected"));
  EXPECT_THAT(out_->Text(), HasSubstr("Req: index[3] len[6]"));

  // Without a result: exit code 0, status 0, no error.
  EXPECT_EQ(finalize("t_2", nullptr).statuscode(), 0);
  ASSERT_TRUE(bare->final);
  EXPECT_EQ(std::get<0>(*bare->final), 0);
  EXPECT_EQ(std::get<1>(*bare->final), 0);
  EXPECT_FALSE(std::get<2>(*bare->final));
}

}  // namespace
}  // namespace morvex::commander
