// The agent's service mode end to end (testing/agentrun): the real morvex-service in a
// temporary install tree against the fake management server and metadata service. Needs
// root; skips itself elsewhere.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/agentrun/agentrun.h"
#include "testing/server/inventory_upload.h"

namespace morvex::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agentrun::ReadAll;

// "2024-05-06 07:08:09".
bool LooksLikeLocalTime(const std::string& text) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

class StartupE2ETest : public agentrun::AgentTest {
 protected:
  // The calls without the start-up fetch of the task list and the heart-beats, which run
  // beside the events, and without the notification channels' events and web socket, the
  // client report of the first heart-beat's channel selection, the start-up update check's
  // failure event, the kdump check's event and the state manager's requests, which run in
  // the background (the state manager's first refresh at a random moment); *taskLists counts
  // the task-list requests.
  std::vector<std::string> CallPathsBesideTheTaskList(size_t* taskLists) const {
    std::vector<std::string> out;
    *taskLists = 0;
    for (const auto& call : CallPaths()) {
      if (call == "POST /tarsk/api/v1/task/list") {
        ++*taskLists;
      } else if (call.starts_with("POST /tarsk/api/metrics agent.channel.") ||
                 call == "POST /tarsk/api/metrics agent.update.failed" ||
                 call == "POST /tarsk/api/metrics agent.kdump" ||
                 call == "GET /tarsk/notify_server" || call == "GET /tarsk/api/heart-beat" ||
                 call == "POST /tarsk/api/v1/exception/client_report" ||
                 call.starts_with("POST /tarsk/api/instance/")) {
        continue;
      } else {
        out.push_back(call);
      }
    }
    return out;
  }
};

TEST_F(StartupE2ETest, StartsFindsItsServerReportsAndStopsOnSigterm) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLog("Started successfully")) << Log() << ReadAll(root_ / "console");
  ASSERT_TRUE(WaitForEvent("agent.startup")) << Log();

  // The start-up event of a cold start, and the calls the server has seen so far.
  nlohmann::json startup = EventOf("agent.startup");
  EXPECT_EQ(startup["category"], "STARTUP");
  EXPECT_EQ(startup["eventLevel"], "INFO");
  EXPECT_EQ(Keywords(startup)["type"], "cold start");
  EXPECT_TRUE(Keywords(startup).contains("osName"));
  size_t taskLists = 0;
  ASSERT_TRUE(agentrun::WaitUntil([&] {
    CallPathsBesideTheTaskList(&taskLists);
    return taskLists == 1;
  })) << Log();
  EXPECT_EQ(CallPathsBesideTheTaskList(&taskLists),
            std::vector<std::string>{"POST /tarsk/api/metrics agent.startup"});
  EXPECT_EQ(server_->RequestsTo("/tarsk/api/v1/task/list")[0].query.rfind(
                "reason=startup&cold_start=true", 0),
            0u);
  // The start-up heart-beat came before the start was told, answered at the first attempt;
  // its success selected a channel anew and reported that.
  EXPECT_EQ(server_->RequestsTo("/tarsk/api/heart-beat").size(), 1u);
  ASSERT_TRUE(agentrun::WaitUntil([&] {
    return server_->RequestsTo("/tarsk/api/v1/exception/client_report").size() == 1;
  })) << Log();
  EXPECT_NE(server_->RequestsTo("/tarsk/api/v1/exception/client_report")[0].body.find(
                "select_available_chan_when_net_recover"),
            std::string::npos);
  // No virtio port here: the channel cannot open it, so the server is never asked for it.
  nlohmann::json gshell = EventOf("agent.channel.failed");
  ASSERT_TRUE(gshell.is_object()) << Log();
  EXPECT_EQ(gshell["subCategory"], "gshell");
  EXPECT_EQ(Keywords(gshell)["type"], "gshell");
  EXPECT_NE(Log().find("TryStartGshellChannel failed"), std::string::npos);
  EXPECT_TRUE(server_->RequestsTo("/tarsk/api/gshell").empty());
  // The tree has no updater: the start-up update check fails at once, in the background.
  ASSERT_TRUE(WaitForEvent("agent.update.failed")) << Log();
  nlohmann::json update = EventOf("agent.update.failed");
  EXPECT_EQ(Keywords(update)["updateReason"], "Boot");
  EXPECT_EQ(Keywords(update).value("errmsg", "").rfind("Updator is required but not found", 0), 0u)
      << Keywords(update).dump();
  EXPECT_TRUE(server_->RequestsTo("/tarsk/api/v1/update/update_check").empty());
  // The kdump check's first event goes out as soon as its timer starts.
  ASSERT_TRUE(WaitForEvent("agent.kdump")) << Log();
  nlohmann::json kdump = EventOf("agent.kdump");
  EXPECT_EQ(kdump["category"], "KDUMP");
  EXPECT_TRUE(Keywords(kdump)["status"] == "ON" || Keywords(kdump)["status"] == "OFF");

  // The lock, the pid file and the redirected standard streams.
  EXPECT_EQ(ReadAll("/var/tmp/morvex-service.pid"), std::to_string(agent->Pid()));
  struct stat st {};
  ASSERT_EQ(::stat("/var/tmp/morvex-service.pid", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::is_regular_file(root_ / "tmp" / "MorvexPellonClientSingleLock.lock"));
  EXPECT_EQ(ReadAll(D() / "log" / "morvex-service.out"), "Started successfully\n");
  EXPECT_EQ(ReadAll(D() / "log" / "morvex-service.err"), "Agent check point\n");

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  nlohmann::json stopped = EventOf("agent.stopped");
  ASSERT_TRUE(stopped.is_object()) << Log();
  EXPECT_EQ(stopped["category"], "STOPPED");
  EXPECT_EQ(Keywords(stopped), nlohmann::json({{"reason", "unknown"}}));
  EXPECT_EQ(CallPathsBesideTheTaskList(&taskLists),
            (std::vector<std::string>{"POST /tarsk/api/metrics agent.startup",
                                      "POST /tarsk/api/metrics agent.stopped"}));
  EXPECT_EQ(taskLists, 1u) << "one start-up fetch";
  std::string log = Log();
  size_t stopping = log.find("msg=\"Stopping ......\"");
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_NE(log.find("msg=Stopped", stopping), std::string::npos);

  // A second start without reboot is no cold start.
  server_->ClearRequests();
  auto again = StartAgent();
  ASSERT_TRUE(WaitForEvent("agent.startup")) << Log();
  EXPECT_EQ(Keywords(EventOf("agent.startup"))["type"], "not cold start");
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(StartupE2ETest, SigtermWhileWaitingForTheServerHostStopsQuietly) {
  auto agent = StartAgent(/*withHost=*/false);
  ASSERT_TRUE(WaitForLog("GET_HOST_ERROR")) << Log();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  std::string log = Log();
  size_t stopping = log.find("msg=\"Stopping ......\"");
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find("msg=Stopped", stopping), std::string::npos);
  EXPECT_EQ(log.find("Started successfully"), std::string::npos);
  EXPECT_TRUE(server_->Requests().empty()) << "no event";
}

TEST_F(StartupE2ETest, SecondInstanceEndsWithStatus1) {
  auto first = StartAgent();
  ASSERT_TRUE(WaitForLog("Started successfully")) << Log();
  auto second = StartAgent();
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(
      Log().find("level=fatal msg=\"another instance of the app is already running, exiting\""),
      std::string::npos)
      << Log();
  EXPECT_EQ(ReadAll("/var/tmp/morvex-service.pid"), std::to_string(first->Pid()));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(StartupE2ETest, CrashTextOfThePreviousRunIsReportedAsTheLastPanic) {
  fs::create_directories(D() / "log");
  const fs::path err = D() / "log" / "morvex-service.err";
  std::ofstream(err) << "Agent check point\n"
                     << "panic: runtime error: invalid memory address\n\n"
                     << "goroutine 1 [running]:\nmain.main()\n";
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForEvent("agent.last.panic")) << Log();
  nlohmann::json panic = EventOf("agent.last.panic");
  EXPECT_EQ(panic["category"], "PANIC");
  nlohmann::json kw = Keywords(panic);
  EXPECT_EQ(kw["panicInfo"],
            "panic: runtime error: invalid memory address\ngoroutine 1 [running]:\nmain.main()\n");
  EXPECT_TRUE(LooksLikeLocalTime(kw.value("panicTime", ""))) << kw.dump();
  ASSERT_TRUE(WaitForLog("Started successfully"));
  EXPECT_EQ(ReadAll(err), "Agent check point\n") << "emptied, then the check point";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(StartupE2ETest, StopDoesNotWaitForASlowServerAndTellsAShutdown) {
  SetRunlevel("N 0");
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForEvent("agent.startup")) << Log();
  // The stop report is read at once but answered long after the agent's bound.
  server_->SetReply("POST", "/tarsk/api/metrics", server::Reply(200, "", {}, 120s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << "ends well before the server answers";
  nlohmann::json stopped = EventOf("agent.stopped");
  ASSERT_TRUE(stopped.is_object()) << Log();
  EXPECT_EQ(Keywords(stopped), nlohmann::json({{"reason", "shutdown"}}));
}

TEST_F(StartupE2ETest, AnInventoryConfigurationIsAppliedUploadedAndReported) {
  const nlohmann::json tmpl = {
      {"FormatVersion", "1.0"},
      {"States",
       {{{"ResourceType", "VYQ:Inventory"},
         {"Properties",
          {{"Policy",
            {{"VYQ:Network", {{"Collection", "Enabled"}}},
             {"VYQ:InstanceDetailedInformation", {{"Collection", "Enabled"}}}}}}}}}}};
  const nlohmann::json config = {{"StateConfigurationId", "sc-inventory"},
                                 {"TemplateName", "inventory"},
                                 {"TemplateVersion", "1"},
                                 {"ConfigureMode", "ApplyOnly"},
                                 {"ScheduleType", "rate"},
                                 {"ScheduleExpression", "30 minutes"}};
  server_->SetReply("POST", "/tarsk/api/instance/list_instance_state_configurations",
                    server::Reply(200, nlohmann::json{{"errCode", "200"},
                                                      {"result",
                                                       {{"Changed", true},
                                                        {"Checkpoint", "2024-05-01T08:30:00Z"},
                                                        {"StateConfigurations", {config}}}}}
                                           .dump()));
  server_->SetReply("POST", "/tarsk/api/instance/get_template",
                    server::Reply(200, nlohmann::json{{"errCode", "200"},
                                                      {"result",
                                                       {{"TemplateName", "inventory"},
                                                        {"TemplateVersion", "1"},
                                                        {"Content", tmpl.dump()}}}}
                                           .dump()));
  server_->SetReply("POST", "/tarsk/api/instance/put_inventory",
                    server::Reply(200, R"({"errCode":"200"})"));
  server_->SetReply("POST", "/tarsk/api/instance/put_instance_state_report",
                    server::Reply(200, R"({"errCode":"200"})"));

  // The refresh's random start delay lowered to at most 2 s.
  auto env = Env();
  env["MORVEX_PELLON_STATE_MANAGER_START_DELAY_MS"] = "2000";
  auto agent = std::make_unique<agentrun::Agent>(Exe(), root_, env, root_ / "console");
  ASSERT_TRUE(agentrun::WaitUntil([&] {
    return !server_->RequestsTo("/tarsk/api/instance/put_instance_state_report").empty();
  })) << Log();

  auto uploads = server_->RequestsTo("/tarsk/api/instance/put_inventory");
  ASSERT_EQ(uploads.size(), 1u) << Log();
  auto items = server::InflateInventoryUpload(uploads[0].body);
  ASSERT_TRUE(items) << uploads[0].body;
  EXPECT_NE(items->find("VYQ:Network"), std::string::npos) << *items;
  EXPECT_NE(items->find("VYQ:InstanceDetailedInformation"), std::string::npos) << *items;
  nlohmann::json report = nlohmann::json::parse(
      server_->RequestsTo("/tarsk/api/instance/put_instance_state_report")[0].body);
  EXPECT_EQ(report["stateConfigurationId"], "sc-inventory");
  EXPECT_EQ(report["status"], "Compliant") << report.dump() << Log();
  EXPECT_EQ(report["mode"], "Apply");
  EXPECT_FALSE(report.contains("extraInfo"));
  // The list, the template and the content hashes were kept.
  EXPECT_TRUE(fs::is_regular_file(root_ / "P" / "cache" / "state_configs.json"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "P" / "cache" / "template" / "inventory_1.json"));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace morvex::startup
