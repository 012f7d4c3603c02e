#include "sdk/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <sstream>
#include <thread>

#include "base/wraptask.h"
#include "sdk/errors/errors.h"

namespace morvex::sdk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ConfigTest, DefaultsAndBuilders) {
  auto c = NewConfig();
  EXPECT_FALSE(c->AutoRetry);
  EXPECT_EQ(c->MaxRetryTime, 3);
  EXPECT_EQ(c->UserAgent, "");
  EXPECT_FALSE(c->Debug);
  EXPECT_EQ(c->HttpTransport, nullptr);
  EXPECT_FALSE(c->Transport);
  EXPECT_FALSE(c->EnableAsync);
  EXPECT_EQ(c->MaxTaskQueueSize, 1000);
  EXPECT_EQ(c->WorkerPoolSize, 5);
  EXPECT_EQ(c->Scheme, "HTTPS");
  EXPECT_EQ(c->Timeout.count(), 0);
  auto t =
      std::make_shared<requester::HTTPTransport>(requester::ProxyFunc(), requester::TLSConfig{});
  Config& same = c->WithAutoRetry(true)
                     .WithMaxRetryTime(0)
                     .WithUserAgent("x")
                     .WithDebug(true)
                     .WithTimeout(std::chrono::seconds(2))
                     .WithHttpTransport(t)
                     .WithEnableAsync(true)
                     .WithMaxTaskQueueSize(7)
                     .WithWorkerPoolSize(2)
                     .WithScheme("HTTP");
  EXPECT_EQ(&same, c.get());
  EXPECT_TRUE(c->AutoRetry && c->Debug && c->EnableAsync);
  EXPECT_EQ(c->MaxRetryTime, 0);
  EXPECT_EQ(c->UserAgent, "x");
  EXPECT_EQ(c->Timeout, std::chrono::seconds(2));
  EXPECT_EQ(c->HttpTransport, t);
  EXPECT_EQ(c->MaxTaskQueueSize, 7);
  EXPECT_EQ(c->WorkerPoolSize, 2);
  EXPECT_EQ(c->Scheme, "HTTP");
}

TEST(ClientInitTest, RegionIds) {
  const std::pair<std::string, bool> cases[] = {
      {"cn-north-1", true}, {"ap_south_2", true}, {"", true},     {"A1-b_C", true},
      {"cn.north", false},  {"cn/x", false},      {"a b", false}, {std::string(64, 'a'), false},
  };
  for (const auto& [region, ok] : cases) {
    Client client;
    auto r = client.InitWithAccessKey(region, "AK", "SK");
    EXPECT_EQ(bool(r), ok) << region;
    if (ok) {
      EXPECT_EQ(client.GetRegionId(), region);
      EXPECT_NE(client.GetSigner(), nullptr);
    } else {
      EXPECT_EQ(r.error().Message(), "regionId contains invalid characters");
      EXPECT_EQ(client.GetConfig(), nullptr);
      EXPECT_EQ(client.GetSigner(), nullptr);
    }
  }
}

TEST(ClientInitTest, ALaterInitKeepsTheConfiguration) {
  Client client;
  ASSERT_TRUE(client.InitWithAccessKey("r", "AK", "SK"));
  auto config = client.GetConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_FALSE(config->AutoRetry);
  config->WithAutoRetry(true);
  ASSERT_TRUE(client.InitWithStsToken("r", "AK", "SK", "tok"));
  EXPECT_EQ(client.GetConfig(), config);
  EXPECT_TRUE(client.GetConfig()->AutoRetry);
  EXPECT_EQ(client.GetSigner()->GetExtraParam().at("SecurityToken"), "tok");
  // InitClientConfig gives the stored one, or a fresh one that is not stored.
  EXPECT_EQ(client.InitClientConfig(), config);
  Client fresh;
  EXPECT_NE(fresh.InitClientConfig(), nullptr);
  EXPECT_EQ(fresh.GetConfig(), nullptr);
}

class OtherCredential final : public credentials::Credential {
 public:
  std::string TypeName() const override { return "test.OtherCredential"; }
};

class FailingProvider final : public provider::Provider {
 public:
  base::Result<std::shared_ptr<credentials::Credential>> Resolve() override {
    return base::Fail(base::Error("provider says no"));
  }
};

TEST(ClientInitTest, CredentialsAndTheirSigners) {
  Client client;
  auto r = client.InitWithOptions("r", nullptr, std::make_shared<OtherCredential>());
  ASSERT_FALSE(r);
  ASSERT_NE(errors::AsClientError(r.error()), nullptr);
  EXPECT_EQ(errors::AsClientError(r.error())->ErrorCode(), "SDK.UnsupportedCredential");
  EXPECT_THAT(r.error().Message(), HasSubstr("type = test.OtherCredential"));
  EXPECT_EQ(client.GetSigner(), nullptr);

  // An out-of-range session keeps the signer beside its error.
  auto kp = client.InitWithRsaKeyPair("r", "pub", "key", 100);
  ASSERT_FALSE(kp);
  EXPECT_EQ(errors::AsClientError(kp.error())->ErrorCode(), "SDK.InvalidParam");
  EXPECT_NE(std::dynamic_pointer_cast<signers::SignerKeyPair>(client.GetSigner()), nullptr);

  ASSERT_TRUE(client.InitWithFyxQuibRole("r", "EcsRole"));
  EXPECT_NE(std::dynamic_pointer_cast<signers::FyxQuibRoleSigner>(client.GetSigner()), nullptr);
  ASSERT_TRUE(client.InitWithQuibRoleArn("r", "AK", "SK", "arn", "s"));
  EXPECT_EQ(
      std::dynamic_pointer_cast<signers::QuibRoleArnSigner>(client.GetSigner())->RoleSessionName(),
      "s");
  ASSERT_TRUE(client.InitWithBearerToken("r", "bt"));
  EXPECT_EQ(client.GetSigner()->GetType(), "BEARERTOKEN");

  Client other;
  FailingProvider failing;
  EXPECT_EQ(other.InitWithProviderChain("r", failing).error().Message(), "provider says no");
  EXPECT_EQ(other.GetConfig(), nullptr);
  provider::ProviderChain empty({});
  EXPECT_EQ(other.InitWithProviderChain("r", empty).error().Message(), "No credential found");
  EXPECT_EQ(other.Init().error().Message(), "not support yet");
}

TEST(ClientInitTest, TransportChoiceAndUserAgent) {
  auto platform =
      std::make_shared<requester::HTTPTransport>(requester::ProxyFunc(), requester::TLSConfig{});
  Client client;
  ASSERT_TRUE(client.InitWithAccessKey("r", "AK", "SK"));
  ASSERT_TRUE(client.GetHttpClient());
  EXPECT_EQ(client.GetHttpClient()->httpTransport, nullptr);
  EXPECT_FALSE(client.GetHttpClient()->transport);
  client.GetConfig()->WithHttpTransport(platform);
  ASSERT_TRUE(client.InitWithAccessKey("r", "AK", "SK"));
  EXPECT_EQ(client.GetHttpClient()->httpTransport, platform);
  client.GetConfig()->Transport = [](const requester::HTTPRequest&) {
    return base::Result<requester::HTTPResponse>(requester::HTTPResponse{});
  };
  ASSERT_TRUE(client.InitWithAccessKey("r", "AK", "SK"));
  EXPECT_EQ(client.GetHttpClient()->httpTransport, nullptr);
  EXPECT_TRUE(client.GetHttpClient()->transport);

  client.AppendUserAgent("Core", "9");
  client.AppendUserAgent(std::string(requests::kSdkLanguage), "9");
  client.AppendUserAgent("tool", "1");
  client.AppendUserAgent("tool", "2");
  EXPECT_EQ(client.GetUserAgent(), (std::map<std::string, std::string>{{"tool", "2"}}));
}

// --- request log ---

LogFields Call() {
  return {{"{method}", "POST"},          {"{uri}", "/?Action=X"},
          {"{version}", "1.1"},          {"{code}", "200"},
          {"{cost}", "3.25ms"},          {"{hostname}", "box"},
          {"{res_body}", "{code}{time}"}};
}

TEST(LoggerTest, DefaultTemplateLevelAndClosing) {
  auto out = std::make_shared<std::ostringstream>();
  Client client;
  EXPECT_EQ(client.GetLogger(), nullptr);
  client.SetLogger("debug", "", out, "");
  EXPECT_EQ(LogChannel(), "TanquilCloud");
  EXPECT_EQ(client.GetTemplate(), std::string(kDefaultLoggerTemplate));
  auto fields = Call();
  base::Error err("boom");
  client.printLog(fields, &err);
  EXPECT_EQ(fields["{error}"], "boom");
  const std::string line = out->str();
  EXPECT_THAT(line, StartsWith("[DEBUG]logger.cpp:"));
  EXPECT_TRUE(std::regex_search(
      line,
      std::regex(
          R"(: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d TanquilCloud: "POST /\?Action=X HTTP/1.1" 200 3.25ms box\n$)")))
      << line;
  EXPECT_EQ(client.GetLoggerMsg() + "\n", line.substr(line.find(": ") + 2));

  client.CloseLogger();
  fields["{code}"] = "503";
  client.printLog(fields, nullptr);
  EXPECT_EQ(out->str(), line);
  EXPECT_THAT(client.GetLoggerMsg(), HasSubstr("\" 503 "));
  client.OpenLogger();
  // A value is never read as a placeholder.
  client.SetTemplate("{res_body}|{error}");
  client.printLog(fields, nullptr);
  EXPECT_EQ(client.GetLoggerMsg(), "{code}{time}|boom");

  auto other = std::make_shared<std::ostringstream>();
  client.SetLogger("", "mine", other, "fixed text");
  client.printLog(fields, nullptr);
  client.printLog(fields, nullptr);
  EXPECT_EQ(LogChannel(), "mine");
  const std::string written = other->str();
  EXPECT_EQ(written.substr(0, 6), "[INFO]");
  EXPECT_EQ(client.GetLoggerMsg(), "fixed text");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
}

TEST(LoggerTest, WithoutALoggerNothingIsMadeUntilOneOfTheFourMakesIt) {
  Client client;
  auto fields = Call();
  client.printLog(fields, nullptr);
  client.CloseLogger();
  EXPECT_EQ(client.GetLogger(), nullptr);
  EXPECT_EQ(client.GetLoggerMsg(), "");
  ASSERT_NE(client.GetLogger(), nullptr);
  EXPECT_EQ(client.GetTemplate(), std::string(kDefaultLoggerTemplate));
}

TEST(LoggerTest, CostAndTimeForms) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {microseconds(250500), "250.5ms"},
      {milliseconds(3250), "3.25s"},
      {milliseconds(62500), "1m2.5s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {seconds(1), "1s"},
      {-milliseconds(1500), "-1.5s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatCost(d), text) << d.count();
  EXPECT_TRUE(std::regex_match(LogTime(system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST(ApiTimeoutTest, TableLookups) {
  auto table = ApiTimeoutTable::Parse(R"({"fyx":{"CreateInstance":86,"AddTags":0},"jyv":{}})");
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->Lookup("Fyx", "CreateInstance"), std::chrono::seconds(86));
  EXPECT_EQ(table->Lookup("fyx", "createinstance").count(), 0);
  EXPECT_EQ(table->Lookup("fyx", "AddTags").count(), 0);
  EXPECT_EQ(table->Lookup("jyv", "GetParameter").count(), 0);
  EXPECT_EQ(table->Lookup("none", "CreateInstance").count(), 0);
  for (const char* bad : {"[]", R"({"fyx":1})", R"({"fyx":{"A":1.5}})", R"({"fyx":{"A":-1}})",
                          R"({"fyx":{"A":"10"}})", "{"}) {
    EXPECT_FALSE(ApiTimeoutTable::Parse(bad)) << bad;
  }
  // The table shipped with the build parses.
  EXPECT_TRUE(ApiTimeoutTable::Parse(BuiltInApiTimeouts())) << BuiltInApiTimeouts();
}

// --- asynchronous pool ---

// Tasks that wait until the gate opens, counting how many started.
class Gate {
 public:
  AsyncTask Task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  bool WaitStarted(int n) {
    return WaitFor([&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    return WaitFor([&] { return finished_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  template <typename F>
  bool WaitFor(F done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), done);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
  bool open_ = false;
};

bool NotEnabled(const base::Result<void>& r) {
  return !r && errors::AsClientError(r.error()) != nullptr &&
         errors::AsClientError(r.error())->ErrorCode() == "SDK.AsyncFunctionNotEnabled";
}

TEST(PoolTest, FiveWorkersAndAThousandPlaces) {
  Client client;
  EXPECT_TRUE(NotEnabled(client.AddAsyncTask([] {})));
  client.EnableAsync(5, 1000);
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.AddAsyncTask(gate.Task()));
  ASSERT_TRUE(gate.WaitStarted(5));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(client.AddAsyncTask(gate.Task()));
  std::atomic<bool> returned{false};
  std::thread late([&] {
    EXPECT_TRUE(client.AddAsyncTask(gate.Task()));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load()) << "the 1006th task found a place";
  gate.Open();
  late.join();
  EXPECT_TRUE(gate.WaitFinished(1006));
  client.Shutdown();
}

TEST(PoolTest, EnableTwiceShutdownAndEnableAgain) {
  Client client;
  ::testing::internal::CaptureStdout();
  client.EnableAsync(2, 10);
  client.EnableAsync(3, 1);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "warning: Please not call EnableAsync repeatedly\n");
  Gate gate;
  // The first pool holds: two tasks run and ten wait, more than the second call's one place.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(client.AddAsyncTask(gate.Task()));
  ASSERT_TRUE(gate.WaitStarted(2));
  std::atomic<int> waitingResult{-1};
  std::thread waiter([&] { waitingResult = NotEnabled(client.AddAsyncTask(gate.Task())) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Shutdown();
  waiter.join();
  // The submitter that waited for a place is told, not left waiting.
  EXPECT_EQ(waitingResult.load(), 1);
  EXPECT_TRUE(NotEnabled(client.AddAsyncTask([] {})));
  client.Shutdown();
  gate.Open();
  EXPECT_TRUE(gate.WaitFinished(12));
  EXPECT_EQ(gate.Finished(), 12);

  client.EnableAsync(1, 0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.AddAsyncTask([&] { ++ran; }));
  // A task that throws ends only itself.
  ASSERT_TRUE(client.AddAsyncTask([] { throw std::runtime_error("task failed"); }));
  Gate after;
  ASSERT_TRUE(client.AddAsyncTask(after.Task()));
  after.Open();
  EXPECT_TRUE(after.WaitFinished(1));
  EXPECT_EQ(ran.load(), 3);
}

TEST(PoolTest, NoWorkerNoPool) {
  Client client;
  ::testing::internal::CaptureStdout();
  client.EnableAsync(0, 10);
  client.EnableAsync(2, -1);
  base::FailTaskStartsForTest(true);
  client.EnableAsync(3, 10);
  base::FailTaskStartsForTest(false);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;
  EXPECT_TRUE(NotEnabled(client.AddAsyncTask([] {})));
  // Nothing was left started: a pool can still be made.
  client.EnableAsync(1, 1);
  Gate gate;
  ASSERT_TRUE(client.AddAsyncTask(gate.Task()));
  gate.Open();
  EXPECT_TRUE(gate.WaitFinished(1));
}

TEST(PoolTest, InitStartsThePoolFromTheConfiguration) {
  Client client;
  auto config = NewConfig();
  config->WithEnableAsync(true).WithWorkerPoolSize(2).WithMaxTaskQueueSize(4);
  ASSERT_TRUE(client.InitWithOptions("r", config,
                                     std::make_shared<credentials::AccessKeyCredential>("a", "b")));
  Gate gate;
  ASSERT_TRUE(client.AddAsyncTask(gate.Task()));
  ASSERT_TRUE(client.AddAsyncTask(gate.Task()));
  EXPECT_TRUE(gate.WaitStarted(2));
  gate.Open();
  EXPECT_TRUE(gate.WaitFinished(2));
}

}  // namespace
}  // namespace morvex::sdk
