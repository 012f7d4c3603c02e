#include "agent/taskengine/task_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "agent/taskengine/host/host_test_support.h"
#include "agent/taskengine/task_dispatcher.h"
#include "agent/taskengine/test_support.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/timetool/timetool.h"
#include "testing/server/fake_server.h"

namespace morvex::taskengine {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A reply with every list filled once.
constexpr const char* kFullReply = R"({
  "code": 200, "instanceId": "i-top", "concurrencyTaskQuota": 3,
  "run": [{"task": {"instanceId": "i-own", "type": "RunShellScript", "taskID": "t-1",
                    "commandId": "c-1", "enableParameter": true, "timeOut": "60",
                    "commandName": "n", "invokeVersion": 7, "commandContent": "ZWNobw==",
                    "workingDirectory": "/tmp", "args": "", "cron": "", "username": "root",
                    "windowsPasswordName": "pw", "creationTime": 1700000000000,
                    "containerId": "", "containerName": "", "terminationMode": "ProcessTree",
                    "launcher": "", "builtInParameter": {"InstanceId": "from-server", "X": "y"}},
           "output": {"interval": 3000, "logQuota": 12000, "skipEmpty": true, "sendStart": true},
           "repeat": "EveryReboot"}],
  "stop": [{"task": {"taskID": "t-2", "cron": "0 * * * * *"}}],
  "test": [{"task": {"taskID": "t-3"}, "repeat": null}],
  "file": [{"task": {"content": "aGk=", "name": "f", "mode": "0600", "overwrite": true,
                     "taskID": "f-1", "timeout": 5},
            "output": {"interval": 1}}],
  "session": [{"channelId": "s-1", "flowLimit": 2048, "portNumber": "22",
               "websocketUrl": "wss://x"}]
})";

TEST(ParseTaskInfoTest, FillsEveryListWithTheRulesForRepeatInstanceAndParameters) {
  auto [code, c] = parseTaskInfo(kFullReply);
  EXPECT_EQ(code, 200);
  ASSERT_EQ(c.runInfos.size(), 1u);
  const auto& run = c.runInfos[0];
  EXPECT_EQ(run.InstanceId, "i-top");
  EXPECT_EQ(run.CommandType, "RunShellScript");
  EXPECT_EQ(run.TaskId, "t-1");
  EXPECT_EQ(run.InvokeVersion, 7);
  EXPECT_EQ(run.CreationTime, 1700000000000);
  EXPECT_EQ(run.Password, "pw");
  EXPECT_EQ(run.TerminationMode, "ProcessTree");
  EXPECT_EQ(run.Repeat, "EveryReboot");
  EXPECT_EQ(run.Output, (models::OutputInfo{3000, 12000, true, true}));
  EXPECT_EQ(run.BuiltinParameters,
            (std::map<std::string, std::string>{
                {"InstanceId", "i-top"}, {"CommandId", "c-1"}, {"InvokeId", "t-1"}, {"X", "y"}}));
  ASSERT_EQ(c.stopInfos.size(), 1u);
  EXPECT_EQ(c.stopInfos[0].Repeat, "Period") << "no repeat, a cron";
  EXPECT_TRUE(c.stopInfos[0].BuiltinParameters.empty());
  ASSERT_EQ(c.testInfos.size(), 1u);
  EXPECT_EQ(c.testInfos[0].Repeat, "Once") << "no repeat, no cron";
  EXPECT_EQ(c.testInfos[0].InstanceId, "i-top");
  ASSERT_EQ(c.sendFiles.size(), 1u);
  EXPECT_EQ(c.sendFiles[0].Name, "f");
  EXPECT_TRUE(c.sendFiles[0].Overwrite);
  EXPECT_EQ(c.sendFiles[0].Timeout, 5);
  EXPECT_EQ(c.sendFiles[0].Output.Interval, 1);
  ASSERT_EQ(c.sessionInfos.size(), 1u);
  EXPECT_EQ(c.sessionInfos[0].SessionId, "s-1");
  EXPECT_EQ(c.sessionInfos[0].FlowLimit, 2048);
}

TEST(ParseTaskInfoTest, KeysMatchIgnoringCaseWithTheExactKeyFirst) {
  auto [code, c] = parseTaskInfo(R"({"CODE": 408, "InstanceID": "i-1",
      "Run": [{"TASK": {"TaskId": "wrong-case", "taskID": "exact", "ENABLEPARAMETER": true,
                        "CommandID": "c"}, "Repeat": "Rate"}]})");
  EXPECT_EQ(code, 408);
  ASSERT_EQ(c.runInfos.size(), 1u);
  // "TaskId" and "taskID" both name the field; the last one read wins, as in any repeat.
  EXPECT_EQ(c.runInfos[0].TaskId, "exact");
  EXPECT_EQ(c.runInfos[0].Repeat, "Rate");
  EXPECT_EQ(c.runInfos[0].BuiltinParameters,
            (std::map<std::string, std::string>{
                {"InstanceId", "i-1"}, {"CommandId", "c"}, {"InvokeId", "exact"}}));
}

TEST(ParseTaskInfoTest, MissingAndNullValuesLeaveZeroValues) {
  auto [code, c] = parseTaskInfo(R"({"run": [{"task": {"taskID": null, "invokeVersion": null,
      "builtInParameter": null, "enableParameter": null}, "output": null}],
      "stop": null, "session": [{}], "unknown": {"deep": [1, 2, {"x": "y"}]}})");
  EXPECT_EQ(code, 0);
  ASSERT_EQ(c.runInfos.size(), 1u);
  models::RunTaskInfo zero;
  zero.Repeat = "Once";
  EXPECT_EQ(c.runInfos[0], zero);
  EXPECT_TRUE(c.stopInfos.empty());
  EXPECT_EQ(c.sessionInfos, std::vector<models::SessionTaskInfo>(1));
  auto [emptyCode, empty] = parseTaskInfo("{}");
  EXPECT_EQ(emptyCode, 0);
  EXPECT_EQ(empty, taskCollection{});
}

// Every field of every record given a value of the wrong type, in turn, inside a reply that
// is otherwise valid: the whole reply is dropped.
TEST(ParseTaskInfoTest, AnyWronglyTypedValueDropsTheWholeReply) {
  struct Field {
    const char* where;  // "top", "run", "output", "file", "session"
    const char* key;
    const char* kind;  // "text", "int32", "int64", "bool", "map", "list", "record"
  };
  const Field fields[] = {
      {"top", "code", "int32"},
      {"top", "instanceId", "text"},
      {"top", "concurrencyTaskQuota", "int32"},
      {"top", "run", "list"},
      {"top", "stop", "list"},
      {"top", "test", "list"},
      {"top", "file", "list"},
      {"top", "session", "list"},
      {"entry", "task", "record"},
      {"entry", "output", "record"},
      {"entry", "repeat", "text"},
      {"run", "instanceId", "text"},
      {"run", "type", "text"},
      {"run", "taskID", "text"},
      {"run", "commandId", "text"},
      {"run", "enableParameter", "bool"},
      {"run", "timeOut", "text"},
      {"run", "commandName", "text"},
      {"run", "invokeVersion", "int32"},
      {"run", "commandContent", "text"},
      {"run", "workingDirectory", "text"},
      {"run", "args", "text"},
      {"run", "cron", "text"},
      {"run", "username", "text"},
      {"run", "windowsPasswordName", "text"},
      {"run", "creationTime", "int64"},
      {"run", "containerId", "text"},
      {"run", "containerName", "text"},
      {"run", "builtInParameter", "map"},
      {"run", "terminationMode", "text"},
      {"run", "launcher", "text"},
      {"output", "interval", "int32"},
      {"output", "logQuota", "int32"},
      {"output", "skipEmpty", "bool"},
      {"output", "sendStart", "bool"},
      {"file", "content", "text"},
      {"file", "contentType", "text"},
      {"file", "destination", "text"},
      {"file", "group", "text"},
      {"file", "mode", "text"},
      {"file", "name", "text"},
      {"file", "overwrite", "bool"},
      {"file", "owner", "text"},
      {"file", "signature", "text"},
      {"file", "taskID", "text"},
      {"file", "timeout", "int64"},
      {"session", "cmdContent", "text"},
      {"session", "username", "text"},
      {"session", "windowsPasswordName", "text"},
      {"session", "channelId", "text"},
      {"session", "websocketUrl", "text"},
      {"session", "targetHost", "text"},
      {"session", "portNumber", "text"},
      {"session", "flowLimit", "int32"},
  };
  // Wrong values for each kind; numbers out of range count as wrong.
  const std::map<std::string, std::vector<std::string>> wrong = {
      {"text", {"1", "true", "{}", "[]"}},
      {"int32", {"\"7\"", "true", "1.5", "2147483648", "-2147483649", "{}", "1e3"}},
      {"int64", {"\"7\"", "false", "9223372036854775808", "[]", "2.0"}},
      {"bool", {"\"true\"", "1", "{}"}},
      {"map", {"[]", "\"x\"", "{\"k\": 1}", "{\"k\": null, \"j\": true}"}},
      {"list", {"{}", "\"x\"", "1", "[1]"}},
      {"record", {"[]", "\"x\"", "0"}},
  };
  for (const auto& f : fields) {
    for (const auto& bad : wrong.at(f.kind)) {
      std::string value = std::string("\"") + f.key + "\": " + bad;
      std::string run = "{\"taskID\": \"r\"}", output = "{}", file = "{\"name\": \"f\"}",
                  session = "{\"channelId\": \"s\"}", entry, top;
      std::string where = f.where;
      if (where == "run") run = "{\"taskID\": \"r\", " + value + "}";
      if (where == "output") output = "{" + value + "}";
      if (where == "file") file = "{\"name\": \"f\", " + value + "}";
      if (where == "session") session = "{\"channelId\": \"s\", " + value + "}";
      if (where == "entry") entry = ", " + value;
      if (where == "top") top = ", " + value;
      std::string reply = "{\"code\": 200, \"run\": [{\"task\": " + run +
                          ", \"output\": " + output + "}], \"test\": [{\"task\": {}" + entry +
                          "}], \"file\": [{\"task\": " + file + "}], \"session\": [" + session +
                          "]" + top + "}";
      auto [code, c] = parseTaskInfo(reply);
      EXPECT_EQ(code, 0) << reply;
      EXPECT_EQ(c, taskCollection{}) << reply;
    }
  }
  // The valid form of the same reply is accepted.
  auto [code, c] = parseTaskInfo(
      R"({"code": 200, "run": [{"task": {"taskID": "r"}}], "file": [{"task": {"name": "f"}}],
          "session": [{"channelId": "s"}]})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(c.runInfos.size(), 1u);
}

TEST(ParseTaskInfoTest, BrokenHugeAndDeeplyNestedRepliesAreInvalid) {
  auto writer = std::make_shared<util::testsupport::MemoryWriter>();
  log::GetLogger().SetOutput(writer);
  std::string secret =
      R"({"run": [{"task": {"commandContent": "c2VjcmV0", "invokeVersion": "1"}}]})";
  EXPECT_EQ(parseTaskInfo(secret).second, taskCollection{});
  EXPECT_THAT(writer->Text(), HasSubstr("Invalid task info json"));
  EXPECT_THAT(writer->Text(), HasSubstr(std::to_string(secret.size())));
  EXPECT_THAT(writer->Text(), Not(HasSubstr("c2VjcmV0"))) << "the reply's text is not logged";
  writer->Clear();
  EXPECT_EQ(parseTaskInfo(R"({"run": [{"task": {"commandContent": "c2VjcmV0)").first, 0);
  EXPECT_THAT(writer->Text(), HasSubstr("Invalid task info json"));
  EXPECT_THAT(writer->Text(), Not(HasSubstr("c2VjcmV0"))) << "nor a piece of a broken one";

  for (std::string bad : {"", "null", "[]", "\"x\"", "{\"code\": 200", "{\"code\": 200} {}",
                          "{\"code\": 20O}", "\xff"}) {
    EXPECT_EQ(parseTaskInfo(bad).first, 0) << bad;
  }
  std::string deep = "{\"unknown\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parseTaskInfo(deep).first, 0);
  // The largest lists accepted, and one entry more.
  auto many = [](std::string_view kind, std::size_t n) {
    std::string out = "{\"code\": 1, \"" + std::string(kind) + "\": [";
    for (std::size_t i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string("{\"task\": {\"taskID\": \"t-") + std::to_string(i) +
             "\", \"commandContent\": \"" + std::string(200, 'A') + "\"}}";
    }
    return out + "]}";
  };
  auto [code, c] = parseTaskInfo(many("run", kMaxTaskListItems));
  EXPECT_EQ(code, 1);
  ASSERT_EQ(c.runInfos.size(), kMaxTaskListItems);
  EXPECT_EQ(c.runInfos.back().TaskId, "t-" + std::to_string(kMaxTaskListItems - 1));
  for (const char* kind : {"run", "stop", "test", "file", "session"}) {
    writer->Clear();
    EXPECT_EQ(parseTaskInfo(many(kind, kMaxTaskListItems + 1)).second, taskCollection{}) << kind;
    EXPECT_THAT(writer->Text(), HasSubstr("more than 2000 items in field")) << kind;
  }
  // A reply longer than the bound, however valid.
  std::string longReply = R"({"run": [{"task": {"commandContent": ")" +
                          std::string(kMaxTaskListBytes, 'A') + R"("}}]})";
  writer->Clear();
  EXPECT_EQ(parseTaskInfo(longReply).second, taskCollection{});
  EXPECT_THAT(writer->Text(), HasSubstr("Invalid task info json"));
  log::GetLogger().SetOutput(nullptr);
}

// A lone surrogate escape in a text reads as U+FFFD: the reply and its other tasks stand.
TEST(ParseTaskInfoTest, ALoneSurrogateDoesNotDropTheReply) {
  auto [code, c] = parseTaskInfo(R"({"code": 200, "run": [
      {"task": {"taskID": "t-1", "commandName": "a\ud800b"}},
      {"task": {"taskID": "t-2", "commandName": "\ud83d\ude00"}}]})");
  EXPECT_EQ(code, 200);
  ASSERT_EQ(c.runInfos.size(), 2u);
  EXPECT_EQ(c.runInfos[0].CommandName,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(c.runInfos[1].CommandName, "\xF0\x9F\x98\x80");
  // The type rules stay.
  EXPECT_EQ(parseTaskInfo(R"({"run": [{"task": {"invokeVersion": "\ud800"}}]})").first, 0);
}

// Run in a process of its own by the test below: parses a reply of 650,000 empty entries
// and prints how far its peak resident size rose above the size it had with the reply in
// memory.
TEST(ParseTaskInfoTest, PeakOfAHugeReplyAlone) {
  if (!testsupport::IsAlone()) GTEST_SKIP() << "run by the test below";
  log::GetLogger().SetOutput(std::make_shared<util::testsupport::MemoryWriter>());
  std::string reply = R"({"code": 200, "run": [)";
  reply.reserve(650000 * 3 + 64);
  for (int i = 0; i < 650000; ++i) reply += i ? ",{}" : "{}";
  reply += "]}";
  ASSERT_TRUE(testsupport::ResetPeak());
  const long idle = testsupport::PeakKiB();
  auto [code, c] = parseTaskInfo(reply);
  const long peak = testsupport::PeakKiB();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(c, taskCollection{});
  std::printf("peak-above-idle-KiB %ld\n", peak - idle);
}

TEST(ParseTaskInfoTest, AHugeReplyIsRefusedWithinAFewMiB) {
  auto [status, out] = testsupport::RunAlone("ParseTaskInfoTest.PeakOfAHugeReplyAlone");
  ASSERT_EQ(status, 0) << out;
  const long rise = testsupport::Figure(out, "peak-above-idle-KiB");
  ASSERT_GE(rise, 0) << out;
  EXPECT_LT(rise, 6 * 1024 * testsupport::kSanitizedMemoryFactor) << "KiB above the idle size";
}

// The fetch against the fake management server.
class FetchTest : public host::testsupport::ServerTest {};

// Sets TZ for the test and restores it after.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
    timetool::SetZoneSourcesForTest({});
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    timetool::SetZoneSourcesForTest({});
  }

 private:
  std::optional<std::string> old_;
};

long LocalOffset() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

TEST_F(FetchTest, KickFetchQueryCarriesTheIdTimeZoneAndPool) {
  ZoneScope zone("Europe/Berlin");
  server_.SetReply("POST", "/tarsk/api/v1/task/list",
                   server::Reply(200, R"({"code": 200, "run": [{"task": {"taskID": "t-1"}}]})"));
  // Two workers busy in the process-wide pool.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  for (int i = 0; i < 2; ++i) {
    GetDispatcher().PutTask([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 2; }));
  }
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  taskCollection c = FetchTaskList("kickoff", "t-1", kFetchTaskList, true);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_EQ(c.runInfos.size(), 1u);
  auto requests = server_.RequestsTo("/tarsk/api/v1/task/list");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json; charset=utf-8");
  const std::string& q = requests[0].query;
  EXPECT_THAT(q, MatchesRegex("reason=kickoff&taskId=t-1&currentTime=[0-9]+&offset=" +
                              std::to_string(LocalOffset()) +
                              "&timeZone=Europe%2FBerlin&concurrency=2&concurrencyHardLimit=500"));
  auto sent = std::stoll(q.substr(q.find("currentTime=") + 12));
  EXPECT_GE(sent, before);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 0; }));
  }
}

TEST_F(FetchTest, StartupFetchSessionListAndEscapedValues) {
  ZoneScope zone("<+08>-8");  // eight hours east, no zone name
  server_.SetReply("POST", "/tarsk/api/v1/task/list", server::Reply(200, R"({"code": 200})"));
  server_.SetReply("POST", "/tarsk/api/v1/session/list", server::Reply(200, R"({"session": []})"));

  FetchTaskList("startup", "", kFetchTaskList, true);
  FetchTaskList("startup", "a b&c", kFetchTaskList, false);
  FetchTaskList("kickoff", "ch 1&x=y", kFetchSessionList, false);
  FetchTaskList("kickoff", "", kFetchSessionList, false);
  auto tasks = server_.RequestsTo("/tarsk/api/v1/task/list");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_THAT(tasks[0].query,
              MatchesRegex("reason=startup&cold_start=true&currentTime=[0-9]+&offset=28800&"
                           "timeZone=GMT%2B8%3A00&concurrency=0&concurrencyHardLimit=500"));
  EXPECT_THAT(tasks[1].query,
              MatchesRegex("reason=startup&cold_start=false&taskId=a\\+b%26c&currentTime=.*"));
  auto sessions = server_.RequestsTo("/tarsk/api/v1/session/list");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].query, "channelId=ch+1%26x%3Dy");
  EXPECT_EQ(sessions[1].query, "");
  EXPECT_EQ(sessions[1].target, "/tarsk/api/v1/session/list");
}

TEST_F(FetchTest, NoHostOrAnUnknownReasonSendsNothing) {
  server_.SetReply("POST", "/tarsk/api/v1/task/list", server::Reply(200, R"({"code": 200})"));
  EXPECT_EQ(FetchTaskList("reboot", "", kFetchTaskList, false), taskCollection{});
  EXPECT_THAT(writer_->Text(), HasSubstr("Invalid reason for fetching tasks"));
  requester::ResetForTest();
  util::ResetInstanceFactsForTest();
  requester::SetAPIServerProviders({std::make_shared<util::testsupport::FixedServerProvider>(
      base::Fail(requester::ErrNotProvided()))});
  EXPECT_EQ(FetchTaskList("kickoff", "", kFetchTaskList, false), taskCollection{});
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FetchTest, Code408IsAskedFourTimesAndTheFourthListsAreUsed) {
  int replies = 0;
  server_.SetHandler("POST", "/tarsk/api/v1/task/list", [&](const server::RecordedRequest&) {
    ++replies;
    return server::Reply(200, R"({"code": 408, "run": [{"task": {"taskID": "r-)" +
                                  std::to_string(replies) + R"("}}]})");
  });
  auto start = std::chrono::steady_clock::now();
  taskCollection c = FetchTaskList("kickoff", "", kFetchTaskList, false);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(c.runInfos.size(), 1u);
  EXPECT_EQ(c.runInfos[0].TaskId, "r-4");
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/v1/task/list").size(), 4u);
  EXPECT_GE(elapsed, std::chrono::seconds(6)) << "2 s between passes";
}

TEST_F(FetchTest, AReplyLongerThanTheBoundIsInvalidAndNotAskedAgain) {
  server_.SetReply("POST", "/tarsk/api/v1/task/list",
                   server::Reply(200, R"({"code": 200, "run": [{"task": {"taskID": "t-1"}}],)"
                                      R"("instanceId": ")" +
                                          std::string(kMaxTaskListBytes, 'i') + R"("})"));
  EXPECT_EQ(FetchTaskList("kickoff", "", kFetchTaskList, false), taskCollection{});
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/v1/task/list").size(), 1u);
  EXPECT_THAT(writer_->Text(), HasSubstr("Invalid task info json"));
  EXPECT_THAT(writer_->Text(), HasSubstr("longer than 4194304 bytes"));
}

TEST_F(FetchTest, AFailingServerIsTriedFourTimesAndAnInvalidReplyOnce) {
  server_.SetReply("POST", "/tarsk/api/v1/task/list", server::Reply(503, "busy"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FetchTaskList("kickoff", "", kFetchTaskList, false), taskCollection{});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/v1/task/list").size(), 4u);

  server_.ClearRequests();
  server_.SetReply("POST", "/tarsk/api/v1/task/list",
                   server::Reply(200, R"({"code": 200, "run": [{"task": {"invokeVersion": "1"}}],
                                         "session": [{"channelId": "s"}]})"));
  EXPECT_EQ(FetchTaskList("kickoff", "", kFetchTaskList, false), taskCollection{});
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/v1/task/list").size(), 1u);
}

}  // namespace
}  // namespace morvex::taskengine
