#include "service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace morvex::service {
namespace {

class FakeProgram : public Interface {
 public:
  std::function<base::Result<void>()> onStart = [] { return base::Result<void>(); };
  std::function<base::Result<void>()> onStop = [] { return base::Result<void>(); };
  int starts = 0, stops = 0;

  base::Result<void> Start(Service&) override {
    ++starts;
    return onStart();
  }
  base::Result<void> Stop(Service&) override {
    ++stops;
    return onStop();
  }
};

// A family that counts how often it was asked whether it is in charge.
std::shared_ptr<const System> CountingFamily(std::string name, bool detect,
                                             std::shared_ptr<int> asked) {
  auto inner = LinuxSystems({})[2];  // makes SysV services whatever the name
  return std::make_shared<linuxSystemService>(
      name,
      [detect, asked] {
        ++*asked;
        return detect;
      },
      [] { return true; },
      [inner](Interface& i, const std::string&, const Config& c) {
        return std::move(*inner->New(i, c));
      });
}

TEST(NewTest, NameIsCheckedBeforeTheFamily) {
  auto asked = std::make_shared<int>(0);
  ChooseSystem({CountingFamily("none", false, asked)});
  FakeProgram program;
  Config unnamed;
  int askedByChoice = *asked;
  auto r = New(program, unnamed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNameFieldRequired()));
  EXPECT_EQ(r.error().Message(), "Config.Name field is required.");
  EXPECT_EQ(*asked, askedByChoice);

  Config named;
  named.Name = "demo";
  auto none = New(program, named);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "No service system detected.");
}

TEST(NewTest, FirstDetectingFamilyIsChosenOnce) {
  auto a = std::make_shared<int>(0), b = std::make_shared<int>(0), c = std::make_shared<int>(0);
  ChooseSystem({CountingFamily("first", false, a), CountingFamily("second", true, b),
                CountingFamily("third", true, c)});
  EXPECT_EQ(ChosenSystem()->String(), "second");
  EXPECT_EQ(*c, 0);
  EXPECT_EQ(AvailableSystems().size(), 3u);

  FakeProgram program;
  Config config;
  config.Name = "demo";
  auto s = New(program, config);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*b, 1);  // not asked again
  EXPECT_EQ((*s)->String(), "demo");
  config.DisplayName = "Demo Service";
  EXPECT_EQ((*s)->String(), "Demo Service");  // the service reads the caller's Config
  EXPECT_EQ((*s)->Platform(), "unix-systemv");
}

TEST(KeyValueTest, ValuesOfAnotherTypeCountAsAbsent) {
  KeyValue kv;
  kv["Restart"] = "on-failure";
  kv["PIDFile"] = std::string("/run/x.pid");
  kv["LimitNOFILE"] = std::string("4096");
  kv["LogOutput"] = 1;
  kv["UserService"] = true;
  EXPECT_EQ(kv.String("Restart", "always"), "on-failure");
  EXPECT_EQ(kv.String("PIDFile", ""), "/run/x.pid");
  EXPECT_EQ(kv.Int("LimitNOFILE", -1), -1);
  EXPECT_FALSE(kv.Bool("LogOutput", false));
  EXPECT_TRUE(kv.Bool("UserService", false));
  EXPECT_EQ(kv.String("Missing", "d"), "d");
  EXPECT_FALSE(static_cast<bool>(kv.FuncSingle("RunWait")));
}

// Run is exercised in child processes, since it changes the signal mask and waits for
// signals sent to the whole process.
class RunTest : public ::testing::Test {
 protected:
  static std::unique_ptr<Service> Make(FakeProgram& program, Config& config) {
    ChooseSystem(LinuxSystems({}));
    config.Name = "demo";
    return std::move(*New(program, config));
  }
};

TEST_F(RunTest, StartFailureIsReturnedWithoutWaitingOrStop) {
  FakeProgram program;
  program.onStart = [] { return base::Result<void>(base::Fail(base::Error("cannot start"))); };
  Config config;
  auto s = Make(program, config);
  auto r = s->Run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "cannot start");
  EXPECT_EQ(program.stops, 0);
  UnblockTerminationSignals();
}

TEST_F(RunTest, WaitsForTerminationAndAbsorbsLaterSignals) {
  auto scenario = [] {
    FakeProgram program;
    std::atomic<bool> workerBlocksTerm{false};
    std::thread worker;
    program.onStart = [&] {
      // A thread of the work, started by Start: it must not take the signal.
      worker = std::thread([&] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        workerBlocksTerm = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
      });
      kill(getpid(), SIGTERM);
      return base::Result<void>();
    };
    program.onStop = [&] {
      kill(getpid(), SIGTERM);
      kill(getpid(), SIGINT);
      kill(getpid(), SIGTERM);
      return base::Result<void>(base::Fail(base::Error("stop result")));
    };
    Config config;
    auto s = Make(program, config);
    auto r = s->Run();
    worker.join();
    // Still alive after the signals sent during Stop.
    bool ok = !r.has_value() && r.error().Message() == "stop result" && program.starts == 1 &&
              program.stops == 1 && workerBlocksTerm;
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RunTest, RunWaitReplacesTheSignalWait) {
  auto scenario = [] {
    FakeProgram program;
    Config config;
    bool waited = false;
    config.Option["RunWait"] = std::function<void()>([&] { waited = true; });
    auto s = Make(program, config);
    auto r = s->Run();
    _exit(r.has_value() && waited && program.stops == 1 ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RunTest, RunWaitKeepsTheDefaultEffectOfSignals) {
  auto scenario = [] {
    BlockTerminationSignals();
    FakeProgram program;
    Config config;
    config.Option["RunWait"] = std::function<void()>([] {
      kill(getpid(), SIGTERM);
      pause();
    });
    auto s = Make(program, config);
    (void)s->Run();
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGTERM), "");
}

// What the agent does (see BlockTerminationSignals): its run action blocks the signals on
// the main thread before any other thread exists; the threads of the work inherit the mask,
// so a signal sent to the process waits for the one sigwait.
TEST(TerminationSignalsTest, TheServiceModeBlocksThemBeforeAnyThreadStarts) {
  auto scenario = [] {
    BlockTerminationSignals();
    std::atomic<bool> inherited{false};
    std::atomic<bool> stop{false};
    std::thread work([&] {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      inherited = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
      while (!stop) usleep(1000);  // alive while the signal comes
    });
    kill(getpid(), SIGINT);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    bool got = sigwait(&set, &sig) == 0 && sig == SIGINT;
    stop = true;
    work.join();
    _exit(got && inherited ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Every other mode blocks nothing: with threads running, the signal ends the process.
TEST(TerminationSignalsTest, OtherModesLeaveThemTheirDefaultEffect) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto scenario = [sig] {
      // As started by an init system. (A background job of a non-interactive shell inherits
      // SIGINT ignored; that is the caller's choice, not a block of ours.)
      std::signal(sig, SIG_DFL);
      std::thread other([] {
        for (;;) pause();
      });
      other.detach();
      kill(getpid(), sig);
      for (;;) pause();
    };
    EXPECT_EXIT(scenario(), ::testing::KilledBySignal(sig), "") << sig;
  }
}

}  // namespace
}  // namespace morvex::service
