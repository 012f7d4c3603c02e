// The configure protocol over a real unix socket in a temporary install tree: the agent's
// service through the generated stub, the client operations against it, and the local read
// in another process.
#include "interprocess/configure/configure.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "common/flagging/flagging.h"
#include "common/flagging/test_support.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/configure/client/client.h"
#include "interprocess/configure/server/server.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/configure.grpc.pb.h"
#include "testing/process/run_program.h"

namespace morvex::configure {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Set in the child that prints GetConfLocal: the install tree's root.
constexpr const char* kChildRootVar = "CONFIGURE_TEST_LOCAL_ROOT";

TEST(ConfItemListTest, SortsByNameInByteOrder) {
  ConfItemList items = {{"b", "1"},  {"a.z", "2"}, {"B", "3"},
                        {"_x", "4"}, {"a", "5"},   {"\xc3", "6"}};
  SortConfItemList(items);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "a.z", "b", "\xc3"}));
}

std::string ItemsText(const ConfItemList& items) {
  std::string text;
  for (const auto& i : items) text += i.Name + "=" + i.Value + "\n";
  return text;
}

// Not a test of its own: run by LocalReadInAnotherProcessEqualsGetConfWithoutRuntime in a
// child process, where it prints GetConfLocal of the tree the parent names.
TEST(ConfigureLocalChild, PrintsGetConfLocal) {
  const char* root = std::getenv(kChildRootVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  pathutil::SetExecutablePathForTest((fs::path(root) / "1.0" / "morvex-service").string());
  log::Logger quiet;
  quiet.SetOutput(std::make_shared<flagging::CaptureWriter>());
  std::cout << "<<" << ItemsText(server::GetConfLocal(quiet)) << ">>" << std::flush;
}

class ConfigureServiceTest : public flagging::InstallTreeTest {
 protected:
  void SetUp() override {
    InstallTreeTest::SetUp();
    flagging::InitConfig(logger_);
    if (const char* tmp = std::getenv("TMPDIR")) savedTmp_ = tmp;
    ::setenv("TMPDIR", root_.c_str(), 1);
    socket_ = messagebus::buses::GetCentralEndpoint(true).GetPath();
  }
  void TearDown() override {
    server_.reset();
    if (savedTmp_) {
      ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    InstallTreeTest::TearDown();
  }

  // Serves the central socket with the given registrars (the configure service by default).
  void Serve(std::vector<messagebus::server::Registrar> registrars = {
                 server::RegisterPellonAgentServer}) {
    auto served = messagebus::server::ListenAndServe(logger_, "unix", socket_, nullptr, registrars);
    ASSERT_TRUE(served) << served.error().Message();
    server_ = *served;
    auto conn = messagebus::client::ConnectWithTimeout(logger_, "unix", socket_, 10s);
    ASSERT_TRUE(conn) << conn.error().Message();
    stub_ = ::configure::PellonAgent::NewStub(*conn);
  }

  template <typename Req, typename Resp, typename Method>
  Resp Call(Method method, const Req& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    Resp resp;
    grpc::Status status = ((*stub_).*method)(&ctx, req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resp;
  }
  ::configure::GetConfResp GetConf(bool runtime) {
    ::configure::GetConfReq req;
    req.set_runtime(runtime);
    return Call<::configure::GetConfReq, ::configure::GetConfResp>(
        &::configure::PellonAgent::Stub::GetConf, req);
  }
  ::configure::SetConfResp SetConf(const std::vector<std::pair<std::string, std::string>>& items,
                                   bool runtime, bool crossVersion) {
    ::configure::SetConfReq req;
    req.set_runtime(runtime);
    req.set_crossversion(crossVersion);
    for (const auto& [name, value] : items) {
      auto* item = req.add_items();
      item->set_name(name);
      item->set_value(value);
    }
    return Call<::configure::SetConfReq, ::configure::SetConfResp>(
        &::configure::PellonAgent::Stub::SetConf, req);
  }
  ::configure::ReloadConfResp ReloadConf() {
    return Call<::configure::ReloadConfReq, ::configure::ReloadConfResp>(
        &::configure::PellonAgent::Stub::ReloadConf, ::configure::ReloadConfReq());
  }

  static ConfItemList Items(const ::configure::GetConfResp& resp) {
    ConfItemList items;
    for (const auto& i : resp.items()) items.push_back({i.name(), i.value()});
    return items;
  }
  static ConfItemList Sorted(const std::map<std::string, std::string>& conf) {
    ConfItemList items;
    for (const auto& [k, v] : conf) items.push_back({k, v});
    return items;
  }
  std::string Running(const std::string& name) { return flagging::GetAllConf(logger_, true)[name]; }
  // The process logger's lines holding the call's field and the message.
  size_t ExitLines(const std::string& call, const std::string& message) const {
    return capture_->Count({"level=info", "grpc=" + call, "msg=\"" + message + "\""});
  }

  std::optional<std::string> savedTmp_;
  std::string socket_;
  std::shared_ptr<messagebus::server::Server> server_;
  std::unique_ptr<::configure::PellonAgent::Stub> stub_;
};

TEST_F(ConfigureServiceTest, GetConfListsTheRunningOrTheFreshItemsSorted) {
  Serve();
  // A file change the running table has not taken yet.
  Write(DFile("morvex-pellon.conf"), "task.concurrencyHardLimit=12\ntask.keepScriptFile=enabled");
  auto running = GetConf(true);
  auto fresh = GetConf(false);
  EXPECT_EQ(running.status().statuscode(), 0);
  EXPECT_EQ(running.status().errmessage(), "OK");
  EXPECT_EQ(fresh.status().statuscode(), 0);
  EXPECT_EQ(Items(running), Sorted(flagging::GetAllConf(logger_, true)));
  EXPECT_EQ(Items(fresh), Sorted(flagging::GetAllConf(logger_, false)));
  EXPECT_EQ(Running("task.concurrencyHardLimit"), "500");
  EXPECT_THAT(ItemsText(Items(fresh)), HasSubstr("task.concurrencyHardLimit=12\n"
                                                 "task.keepScriptFile=enabled\n"));
  EXPECT_THAT(ItemsText(Items(running)), HasSubstr("task.concurrencyHardLimit=500\n"
                                                   "task.keepScriptFile=disabled\n"));
  EXPECT_EQ(ExitLines("GetConf", "runtime[true], statusCode[0] errMsg[OK]"), 1u);
  EXPECT_EQ(ExitLines("GetConf", "runtime[false], statusCode[0] errMsg[OK]"), 1u);
}

TEST_F(ConfigureServiceTest, SetConfChangesTheRunningValuesOrTheChosenFile) {
  Serve();
  struct Case {
    bool runtime, crossVersion;
    std::string file;  // the file written, or none
    std::string line;
  };
  const Case cases[] = {
      {true, false, "",
       R"(runtime[true] crossVer[false] items[[name:\"resource.memLimit\" value:\"4096\"]], statusCode[0] errMsg[OK])"},
      {true, true, "",
       R"(runtime[true] crossVer[true] items[[name:\"resource.memLimit\" value:\"4096\"]], statusCode[0] errMsg[OK])"},
      {false, false, DFile("morvex-pellon.conf"),
       R"(runtime[false] crossVer[false] items[[name:\"resource.memLimit\" value:\"4096\"]], statusCode[0] errMsg[OK])"},
      {false, true, PFile("morvex-pellon.conf"),
       R"(runtime[false] crossVer[true] items[[name:\"resource.memLimit\" value:\"4096\"]], statusCode[0] errMsg[OK])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "runtime " << c.runtime << " crossVersion " << c.crossVersion);
    fs::remove_all(root_ / "config");
    fs::remove_all(root_ / "1.0" / "config");
    flagging::InitConfig(logger_);
    capture_->Clear();

    auto resp = SetConf({{"resource.memLimit", "4096"}}, c.runtime, c.crossVersion);
    EXPECT_EQ(resp.status().statuscode(), 0);
    EXPECT_EQ(resp.status().errmessage(), "OK");
    EXPECT_EQ(Running("resource.memLimit"), c.runtime ? "4096" : "52428800");
    for (const auto& file : {DFile("morvex-pellon.conf"), PFile("morvex-pellon.conf")}) {
      EXPECT_EQ(fs::exists(file), file == c.file) << file;
    }
    if (!c.file.empty()) {
      EXPECT_THAT(Read(c.file), HasSubstr("resource.memLimit=4096"));
    }
    EXPECT_EQ(ExitLines("SetConf", c.line), 1u) << ::testing::PrintToString(capture_->Lines());
  }
}

TEST_F(ConfigureServiceTest, SetConfRefusesTheWholeRequestForOneBadPair) {
  Serve();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;
    bool runtime;
    int code;
    std::string message;
    std::string items_text;
  };
  const Case cases[] = {
      {"unknown second, runtime",
       {{"resource.memLimit", "4096"}, {"no.such", "1"}},
       true,
       1,
       "unknown config name",
       R"([name:\"resource.memLimit\" value:\"4096\" name:\"no.such\" value:\"1\"])"},
      {"unknown second, file",
       {{"resource.memLimit", "4096"}, {"no.such", "1"}},
       false,
       1,
       "unknown config name",
       R"([name:\"resource.memLimit\" value:\"4096\" name:\"no.such\" value:\"1\"])"},
      {"empty key, quoted name",
       {{"", "1"}, {"a\"b", ""}},
       true,
       1,
       "unknown config name",
       R"([value:\"1\" name:\"a\\\"b\"])"},
      {"no items", {}, true, 0, "OK", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto resp = SetConf(c.items, c.runtime, false);
    EXPECT_EQ(resp.status().statuscode(), c.code);
    EXPECT_EQ(resp.status().errmessage(), c.message);
    EXPECT_EQ(Running("resource.memLimit"), "52428800");
    EXPECT_FALSE(fs::exists(DFile("morvex-pellon.conf")));
    EXPECT_EQ(ExitLines("SetConf", fmt::format("runtime[{}] crossVer[false] items[{}], "
                                               "statusCode[{}] errMsg[{}]",
                                               c.runtime, c.items_text, c.code, c.message)),
              1u)
        << ::testing::PrintToString(capture_->Lines());
  }
  // A value its item cannot take: the parser's text.
  auto resp = SetConf({{"task.concurrencyHardLimit", "many"}}, true, false);
  EXPECT_EQ(resp.status().statuscode(), 1);
  EXPECT_NE(resp.status().errmessage(), "OK");
  EXPECT_FALSE(resp.status().errmessage().empty());
  EXPECT_EQ(Running("task.concurrencyHardLimit"), "500");
}

TEST_F(ConfigureServiceTest, ReloadConfTakesTheSourcesAndRunsTheCallbacks) {
  Serve();
  std::vector<bool> calls;
  ASSERT_TRUE(flagging::RegisterCallbackAndApply(
      logger_,
      {{flagging::kPellonDaemonActive, [&](const log::FieldLogger&, flagging::PlainValue v) {
          calls.push_back(std::get<bool>(v));
        }}}));
  Write(DFile("morvex-pellon.conf"), "pellonDaemon.active=disabled\nresource.memLimit=1024");
  auto resp = ReloadConf();
  EXPECT_EQ(resp.status().statuscode(), 0);
  EXPECT_EQ(resp.status().errmessage(), "OK");
  EXPECT_EQ(Running("resource.memLimit"), "1024");
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  // Even a tree whose files cannot be parsed reloads "OK".
  Write(DFile("morvex-pellon.conf"), "\x01garbage");
  EXPECT_EQ(ReloadConf().status().errmessage(), "OK");
  EXPECT_EQ(ExitLines("ReloadConf", "statusCode[0] errMsg[OK]"), 2u);
}

TEST_F(ConfigureServiceTest, LocalReadInAnotherProcessEqualsGetConfWithoutRuntime) {
  Serve();
  Write(DFile("morvex-pellon.conf"), "resource.cpuLimit=35.5\nupdator.update=disabled");
  Write(PFile("morvex-pellon.conf"), "task.concurrencyHardLimit=9");
  auto env = testing_process::CurrentEnvironmentWithout({kChildRootVar});
  env.push_back(std::string(kChildRootVar) + "=" + root_.string());
  auto child = testing_process::RunProgram(
      "/proc/self/exe", {"--gtest_filter=ConfigureLocalChild.PrintsGetConfLocal"}, env);
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  auto begin = child.out.find("<<"), end = child.out.find(">>");
  ASSERT_NE(end, std::string::npos) << child.out;
  std::string local = child.out.substr(begin + 2, end - begin - 2);
  EXPECT_EQ(local, ItemsText(Items(GetConf(false))));
  EXPECT_THAT(local, HasSubstr("resource.cpuLimit=35.5\n"));
  EXPECT_THAT(local, HasSubstr("task.concurrencyHardLimit=9\n"));
  EXPECT_THAT(local, HasSubstr("updator.update=disabled\n"));
}

TEST_F(ConfigureServiceTest, ClientCallsTheRunningAgent) {
  Serve();
  Write(DFile("morvex-pellon.conf"), "resource.memLimit=1024");
  auto running = client::GetConf(true);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(*running, Sorted(flagging::GetAllConf(logger_, true)));
  auto fresh = client::GetConf(false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, Sorted(flagging::GetAllConf(logger_, false)));
  EXPECT_NE(*fresh, *running);

  ASSERT_TRUE(
      client::SetConf({"task.keepScriptFile", "enabled", "resource.cpuLimit", "40"}, true, false));
  EXPECT_EQ(Running("task.keepScriptFile"), "enabled");
  EXPECT_EQ(Running("resource.cpuLimit"), "40");
  ASSERT_TRUE(client::SetConf({"resource.overloadLimit", "7"}, false, true));
  EXPECT_EQ(Read(PFile("morvex-pellon.conf")), "resource.overloadLimit=7");

  capture_->Clear();
  auto refused = client::SetConf({"resource.cpuLimit", "50", "no.such", "x"}, true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown config name");
  EXPECT_EQ(Running("resource.cpuLimit"), "40");
  EXPECT_EQ(capture_->Count({"level=error", "SetConf failed, unknown config name"}), 1u);

  ASSERT_TRUE(client::ReloadConf());
  EXPECT_EQ(Running("resource.memLimit"), "1024");
  EXPECT_EQ(Running("task.keepScriptFile"), "disabled");
}

TEST_F(ConfigureServiceTest, ClientReportsTransportFailures) {
  // A server on the central socket that has no configure service.
  Serve({commander::server::RegisterPellonAgentServer});
  struct Case {
    std::string name;
    std::function<base::Result<void>()> call;
  };
  const Case cases[] = {
      {"GetConf",
       []() -> base::Result<void> {
         auto r = client::GetConf(true);
         if (!r) return base::Fail(r.error());
         return {};
       }},
      {"SetConf",
       [] {
         return client::SetConf({"task.keepScriptFile", "enabled"}, true, false);
       }},
      {"ReloadConf", [] { return client::ReloadConf(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("rpc error: code = Unimplemented desc = "));
    EXPECT_EQ(capture_->Count({"level=error", "msg=\"Client request " + c.name + " failed\"",
                               "error=\"rpc error: code = Unimplemented"}),
              1u)
        << ::testing::PrintToString(capture_->Lines());
  }
  EXPECT_EQ(Running("task.keepScriptFile"), "disabled");
}

TEST_F(ConfigureServiceTest, ClientWithoutAgentFailsAfterTheConnectLimit) {
  auto start = std::chrono::steady_clock::now();
  auto r = client::ReloadConf();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(capture_->Count({"level=error", "Create client failed: " + r.error().Message()}), 1u)
      << ::testing::PrintToString(capture_->Lines());
}

}  // namespace
}  // namespace morvex::configure
