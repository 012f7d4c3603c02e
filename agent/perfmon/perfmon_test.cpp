#include "agent/perfmon/perfmon.h"

#include <fcntl.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/perfmon/cpuprofile.h"
#include "agent/taskengine/session.h"
#include "agent/taskengine/task_factory.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "agent/update/update.h"
#include "base/base64.h"
#include "base/clock.h"
#include "common/clientreport/clientreport.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/process/run_program.h"
#include "testing/server/fake_server.h"

namespace morvex::perfmon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kReportPath[] = "/tarsk/api/v1/exception/client_report";
constexpr char kMetricsPath[] = "/tarsk/api/metrics";
constexpr int64_t kMemLimit = 52428800;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Burns one processor until destroyed.
class Burner {
 public:
  Burner()
      : thread_([this] {
          volatile uint64_t x = 0;
          while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
        }) {}
  ~Burner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fake /proc whose cpu hierarchy is a plain directory (or only a unified mount), the cap
// file in a temporary directory, the fake server for reports and events, and a logger
// whose fatal lines are counted instead of ending the process.
class PerfmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("perfmon_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc" / "self");
    fs::create_directories(root_ / "cpu");
    UseCgroupV1(true);
    std::ofstream(root_ / "proc" / "self" / "cgroup") << "2:cpu,cpuacct:/\n0::/\n";
    metadata_.ExportAddress();
    metadata_.SetBody("/latest/meta-data/instance-id", "i-perf");
    util::testsupport::UseTestServer(server_.HostPort(), server_.CA().CertPem());
    metrics::ResetCommonInfoForTest();
    server_.SetReply("POST", kReportPath, server::Reply(200, "{}"));
    server_.SetReply("POST", kMetricsPath, server::Reply(200));
    clientreport::SetSleepForTest([](std::chrono::seconds) {});
    log::GetLogger().SetOutput(log_);
    log::GetLogger().SetExitFunc([this](int code) {
      std::lock_guard lock(mu_);
      exits_.push_back(code);
    });
    internal::ResetForTest(Seams());
  }
  void TearDown() override {
    internal::ResetForTest();
    log::GetLogger().SetExitFunc(nullptr);
    clientreport::SetSleepForTest(nullptr);
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    fs::remove_all(root_);
  }

  internal::Seams Seams() {
    internal::Seams s;
    s.place = {(root_ / "proc").string(), "morvex_pellon_cpu"};
    s.capFile = (root_ / "config" / "cgroup").string();
    s.eventsInline = true;
    s.draw = [] { return 9999; };
    return s;
  }
  void UseCgroupV1(bool v1) {
    std::ofstream(root_ / "proc" / "cgroups")
        << "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu\t2\t1\t1\ncpuacct\t2\t1\t1\n";
    std::ofstream(root_ / "proc" / "self" / "mountinfo")
        << (v1 ? "31 25 0:27 / " + (root_ / "cpu").string() +
                     " rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
               : "30 25 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
  }
  std::string Quota() const {
    return Slurp(root_ / "cpu" / "morvex_pellon_cpu" / "cpu.cfs_quota_us");
  }
  // "type info" of every client report so far.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo(kReportPath)) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      out.push_back(j.value("type", "?") + " " + j.value("info", "?"));
    }
    return out;
  }
  // The keywords of every event with the id.
  std::vector<nlohmann::json> Events(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      auto e = nlohmann::json::parse(r.body, nullptr, false);
      if (e.is_object() && e.value("eventId", "") == id) {
        out.push_back(nlohmann::json::parse(e.value("keywords", ""), nullptr, false));
      }
    }
    return out;
  }
  std::vector<int> Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  fs::path root_;
  metadata::FakeMetadataService metadata_;
  server::FakeServer server_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  std::mutex mu_;
  std::vector<int> exits_;
};

TEST_F(PerfmonTest, ChecksCountActAndReset) {
  using Samples = std::vector<std::pair<double, int64_t>>;
  struct Case {
    std::string name;
    bool v1;
    Samples samples;
    std::vector<std::string> reports;
    std::vector<int> exits;
    int64_t cpuCount, memCount;
  } cases[] = {
      {"init_cgroup, then high_cpu",
       true,
       Samples(6, {20.0, 0}),
       {"init_cgroup cpu=20.000000", "high_cpu cpu=20.000000"},
       {1},
       3,
       0},
      {"no v1 cpu hierarchy", false, Samples(3, {25.5, 0}), {"self_kill cpu=25.500000"}, {1}, 3, 0},
      {"one check under the limit resets",
       true,
       {{30, 0}, {30, 0}, {19.99, 0}, {30, 0}, {30, 0}},
       {},
       {},
       2,
       0},
      {"a failed reading resets", true, {{30, 0}, {30, 0}, {-1, -1}, {30, 0}}, {}, {}, 1, 0},
      {"the memory limit itself",
       true,
       Samples(3, {0, kMemLimit}),
       {"self_kill mem=52428800.000000"},
       {1},
       0,
       3},
      {"memory reset", true, {{0, kMemLimit}, {0, kMemLimit - 1}, {0, kMemLimit}}, {}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetForTest(Seams());
    server_.ClearRequests();
    fs::remove_all(root_ / "cpu" / "morvex_pellon_cpu");
    {
      std::lock_guard lock(mu_);
      exits_.clear();
    }
    UseCgroupV1(c.v1);
    for (auto [cpu, mem] : c.samples) checkCpuMemLoad(cpu, mem);
    EXPECT_EQ(Reports(), c.reports);
    EXPECT_EQ(Exits(), c.exits);
    internal::Counters n = internal::GetCounters();
    EXPECT_EQ(n.cpuOverloadCount, c.cpuCount);
    EXPECT_EQ(n.memOverloadCount, c.memCount);
  }
  // The first case's group: made, joined, only the quota written.
  internal::ResetForTest(Seams());
  UseCgroupV1(true);
  for (int i = 0; i < 3; ++i) checkCpuMemLoad(20.0, 0);
  EXPECT_TRUE(internal::GetCounters().cpuCgroupLimit);
  EXPECT_EQ(Quota(), "15000");
  EXPECT_EQ(Slurp(root_ / "cpu" / "morvex_pellon_cpu" / "cgroup.procs"),
            std::to_string(::getpid()));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root_ / "cpu" / "morvex_pellon_cpu")) {
    files.push_back(e.path().filename());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"cgroup.procs", "cpu.cfs_quota_us"}));
  EXPECT_NE(log_->Text().find("InitCgroup OK"), std::string::npos);
  EXPECT_NE(log_->Text().find("cpuLimit= 15"), std::string::npos);
}

TEST_F(PerfmonTest, BusyAgentSkipsChecksAndKeepsCounters) {
  checkCpuMemLoad(30, kMemLimit);
  checkCpuMemLoad(30, kMemLimit);
  const std::vector<std::function<void(bool)>> busy = {
      [](bool on) {
        if (on) {
          ASSERT_TRUE(taskengine::GetTaskFactory().AddNamedTask("busy-task", nullptr));
        } else {
          taskengine::GetTaskFactory().RemoveTaskByName("busy-task");
        }
      },
      [](bool on) {
        on ? update::cpuIntensiveActionRunning().Set()
           : update::cpuIntensiveActionRunning().Clear();
      },
      [](bool on) {
        models::SessionTaskInfo info;
        info.SessionId = "busy-session";
        if (on) {
          taskengine::GetSessionFactory().AddSessionTask(
              std::make_shared<taskengine::SessionTask>(info));
        } else {
          taskengine::GetSessionFactory().RemoveTask("busy-session");
        }
      },
      [](bool on) { SetStateManagerQueries([on] { return on; }, nullptr); },
      [](bool on) { SetStateManagerQueries(nullptr, [on] { return on; }); },
  };
  for (const auto& set : busy) {
    set(true);
    checkCpuMemLoad(1, 1);           // skipped: would have reset both
    checkCpuMemLoad(99, kMemLimit);  // skipped: would have acted
    set(false);
    EXPECT_EQ(internal::GetCounters().cpuOverloadCount, 2);
    EXPECT_EQ(internal::GetCounters().memOverloadCount, 2);
  }
  SetStateManagerQueries(nullptr, nullptr);
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(Exits().empty());
}

TEST_F(PerfmonTest, OverloadEventsCarryTheirKeywords) {
  checkCpuMemLoad(20.456, kMemLimit + 5);
  ASSERT_TRUE(Eventually([&] {
    return Events("agent.pref.cup.overload").size() == 1 &&
           Events("agent.pref.mem.overload").size() == 1;
  }));
  nlohmann::json cpu = Events("agent.pref.cup.overload")[0];
  EXPECT_EQ(cpu, nlohmann::json(
                     {{"cpu", "20.46"},
                      {"info", "CPU Overload... CPU=20.46"},
                      {"count", "1"},
                      {"cpuProfile", ""},
                      {"cpuProfileErr", "only sampe cpu profile with a probability of 1/100"}}));
  nlohmann::json mem = Events("agent.pref.mem.overload")[0];
  EXPECT_EQ(mem["mem"], std::to_string(kMemLimit + 5));
  EXPECT_EQ(mem["info"], "Memory Overload... MEM=" + std::to_string(kMemLimit + 5));
  EXPECT_EQ(mem["count"], "1");
  for (const char* key : {"HeapAlloc", "HeapIdle", "HeapInuse", "HeapReleased", "StackInuse"}) {
    ASSERT_TRUE(mem[key].is_string()) << key;
    EXPECT_EQ(mem[key].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  }
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator reports no statistics
  EXPECT_GT(std::stoll(mem["HeapAlloc"].get<std::string>()), 0);
#endif

  // A drawn profile while another runs carries that error.
  internal::Seams drawn = Seams();
  drawn.draw = [] { return 100; };
  internal::ResetForTest(drawn);
  std::thread other([] { (void)CollectCpuProfile(2s); });
  std::this_thread::sleep_for(300ms);
  checkCpuMemLoad(25, 0);
  other.join();
  ASSERT_TRUE(Eventually([&] { return Events("agent.pref.cup.overload").size() == 2; }));
  EXPECT_EQ(Events("agent.pref.cup.overload")[1]["cpuProfileErr"], "cpu profiling already in use");
}

TEST_F(PerfmonTest, CapFile) {
  const std::string cap = (root_ / "config" / "cgroup").string();
  struct Case {
    std::string content;  // "-": no file
    int64_t want;
    std::string after;
  } cases[] = {
      {"30\n", 30, "30\n"},
      {" 7 ", 7, " 7 "},
      {"-5", -5, "-5"},
      {"abc", 15, "15"},
      {"", 15, "15"},
      {"-", 15, "15"},
      {"9223372036854776", 15, "15"},  // times 1000 leaves 64 bits
      {"9223372036854775", 9223372036854775, "9223372036854775"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "config");
    if (c.content != "-") {
      fs::create_directories(root_ / "config");
      std::ofstream(cap) << c.content;
    }
    EXPECT_EQ(getCpuLimit(cap), c.want) << c.content;
    EXPECT_EQ(Slurp(cap), c.after) << c.content;
  }
  EXPECT_EQ(fs::status(root_ / "config").permissions() & fs::perms::owner_all,
            fs::perms::owner_all);
  // A link at the cap file is not written through.
  fs::remove(cap);
  std::ofstream(root_ / "target") << "keep";
  fs::create_symlink(root_ / "target", cap);
  EXPECT_EQ(getCpuLimit(cap), 15);
  EXPECT_EQ(Slurp(root_ / "target"), "keep");
  // The cap gives the quota.
  fs::remove(cap);
  std::ofstream(cap) << "30\n";
  ASSERT_TRUE(InitCgroup(Seams().place));
  EXPECT_EQ(Quota(), "30000");
}

TEST_F(PerfmonTest, AccumulatorsAndTheDailyReport) {
  internal::ReportPerfData();  // an empty day
  ASSERT_TRUE(Eventually([&] { return Events("agent.pref.sample").size() == 1; }));
  EXPECT_EQ(Events("agent.pref.sample")[0],
            nlohmann::json({{"cpuAvg", "-1"}, {"cpuMax", "0"}, {"memAvg", "-1"}, {"memMax", "0"}}));

  internal::AddSample(12.345, 100);
  internal::AddSample(-1, -1);
  internal::AddSample(50, 301);
  internal::Accumulators a = internal::GetAccumulators();
  EXPECT_EQ(a.cpuPercentTotal, 1234 + 5000);
  EXPECT_EQ(a.cpuPercentMax, 5000);
  EXPECT_EQ(a.cpuCount, 2);
  EXPECT_EQ(a.memRssTotal, 401);
  EXPECT_EQ(a.memRssMax, 301);
  EXPECT_EQ(a.memCount, 2);
  internal::ReportPerfData();
  ASSERT_TRUE(Eventually([&] { return Events("agent.pref.sample").size() == 2; }));
  EXPECT_EQ(Events("agent.pref.sample")[1],
            nlohmann::json(
                {{"cpuAvg", "3117"}, {"cpuMax", "5000"}, {"memAvg", "200"}, {"memMax", "301"}}));
  EXPECT_EQ(internal::GetAccumulators().cpuCount, 0);

  // Started: the sampler fills the accumulators; the first report comes after 24 hours.
  auto clock =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(1'700'000'000)));
  timermanager::TimerManager timers(clock);
  internal::Seams s = Seams();
  s.interval = 20ms;
  s.timers = &timers;
  internal::ResetForTest(s);
  StartSelfKillMon();
  ASSERT_TRUE(Eventually([] { return internal::GetAccumulators().memCount >= 3; }));
  ASSERT_TRUE(clock->WaitForSleepers());
  clock->Advance(24h - 1s);
  ASSERT_TRUE(clock->WaitForSleepers());
  EXPECT_EQ(Events("agent.pref.sample").size(), 2u);
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Events("agent.pref.sample").size() == 3; }));
  nlohmann::json day = Events("agent.pref.sample")[2];
  EXPECT_GT(std::stoll(day["memMax"].get<std::string>()), 0);
  EXPECT_NE(day["cpuAvg"], "-1");
  internal::StopForTest();
}

TEST(ProcessReaderTest, AChildBurningACoreSamplesNearItsOwnCpuClock) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    volatile uint64_t x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1;
    ::_exit(0);
  }
  clockid_t childClock;
  ASSERT_EQ(::clock_getcpuclockid(child, &childClock), 0);
  auto cpuNow = [&] {
    timespec ts{};
    ::clock_gettime(childClock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  auto reader = ProcessReader::Open(child);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->CpuPercent());
  const double cpu0 = cpuNow();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  auto sample = reader->CpuPercent();
  const double own =
      (cpuNow() - cpu0) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() * 100;
  auto rss = reader->Rss();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(sample);
  EXPECT_NEAR(*sample, own, 10);
  EXPECT_GT(*sample, 50);
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0);
}

// The protocol-buffer fields of a message, parsed without a schema.
std::unique_ptr<google::protobuf::UnknownFieldSet> Fields(const std::string& bytes) {
  auto set = std::make_unique<google::protobuf::UnknownFieldSet>();
  EXPECT_TRUE(set->ParseFromString(bytes));
  return set;
}

std::string Gunzip(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 32), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(CpuProfileTest, ABurningThreadGivesAProfileWithSamples) {
  struct sigaction before {};
  ::sigaction(SIGPROF, nullptr, &before);
  // A blocking read elsewhere goes on through the signals.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::atomic<ssize_t> got{-2};
  std::atomic<int> readErr{0};
  std::thread reader([&] {
    char c;
    got = ::read(p[0], &c, 1);
    readErr = errno;
  });
  std::string profile;
  {
    Burner burner;
    auto taken = CollectCpuProfile(1500ms);
    ASSERT_TRUE(taken) << taken.error().Message();
    profile = *taken;
  }
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  reader.join();
  EXPECT_EQ(got.load(), 1) << "read failed with errno " << readErr.load();
  ::close(p[0]);
  ::close(p[1]);
  struct sigaction after {};
  ::sigaction(SIGPROF, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  itimerval timer{};
  ::getitimer(ITIMER_PROF, &timer);
  EXPECT_EQ(timer.it_interval.tv_usec + timer.it_value.tv_usec + timer.it_value.tv_sec, 0);

  auto fields = Fields(Gunzip(profile));
  int samples = 0, locations = 0, strings = 0;
  int64_t counted = 0, withFrames = 0;
  std::string firstString = "?";
  // The first varint of packed bytes.
  auto firstVarint = [](const std::string& packed) {
    uint64_t v = 0;
    for (std::size_t i = 0, shift = 0; i < packed.size(); ++i, shift += 7) {
      v |= static_cast<uint64_t>(static_cast<unsigned char>(packed[i]) & 0x7f) << shift;
      if ((static_cast<unsigned char>(packed[i]) & 0x80) == 0) break;
    }
    return static_cast<int64_t>(v);
  };
  for (int i = 0; i < fields->field_count(); ++i) {
    const auto& f = fields->field(i);
    if (f.number() == 2) {
      ++samples;
      auto sample = Fields(f.length_delimited());
      int64_t n = 0;
      bool frames = false;
      for (int j = 0; j < sample->field_count(); ++j) {
        if (sample->field(j).number() == 1) frames = !sample->field(j).length_delimited().empty();
        if (sample->field(j).number() == 2) n = firstVarint(sample->field(j).length_delimited());
      }
      counted += n;
      if (frames) withFrames += n;
    }
    if (f.number() == 4) ++locations;
    if (f.number() == 6 && strings++ == 0) firstString = f.length_delimited();
  }
  EXPECT_GT(withFrames, counted / 2);
  EXPECT_GT(samples, 0);
  EXPECT_GT(locations, 0);
  EXPECT_GT(counted, 20);  // about 150 at 100 Hz of one burning processor
  EXPECT_EQ(firstString, "");
  EXPECT_GE(strings, 5);
}

class ExitTest : public PerfmonTest {
 protected:
  testing_process::Outcome RunHelper(const std::string& mode) {
    const std::string ca = (root_ / "ca.pem").string();
    std::ofstream(ca) << server_.CA().CertPem();
    return testing_process::RunProgram(PERFMON_EXIT_HELPER,
                                       {server_.HostPort(), ca, mode, (root_ / "proc").string()},
                                       testing_process::CurrentEnvironmentWithout({}));
  }
};

TEST_F(ExitTest, OverloadsEndTheProcessAfterTheReport) {
  auto mem = RunHelper("mem");
  EXPECT_EQ(mem.status, 1) << mem.err;
  EXPECT_EQ(Reports(), std::vector<std::string>{"self_kill mem=52428800.000000"});
  server_.ClearRequests();
  UseCgroupV1(false);
  auto cpu = RunHelper("cpu");
  EXPECT_EQ(cpu.status, 1) << cpu.err;
  EXPECT_EQ(Reports(), std::vector<std::string>{"self_kill cpu=95.500000"});
}

}  // namespace
}  // namespace morvex::perfmon
