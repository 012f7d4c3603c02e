// The real daemon idle from 30 s to 90 s after a standalone start (private mount namespace,
// init doubles, no control-group hierarchies, the fake server): its CPU time against a loop
// reading /proc/stat and /proc/<pid>/stat once a second over the same minute, and its
// resident set against a small program linking libcurl and OpenSSL after one HTTPS request
// to the same server. Reported as counters; one iteration of about 95 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/executil.h"
#include "daemon/test_support.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::daemon {
namespace {

using namespace std::chrono_literals;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void ReadWhole(const char* path) {
  char buffer[8192];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// A child that reads the two files once a second for 60 s and writes its CPU time.
pid_t StartReferenceLoop(int resultFd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/%d/stat", static_cast<int>(::getpid()));
  for (int i = 0; i < 60; ++i) {
    ReadWhole("/proc/stat");
    ReadWhole(self);
    ::sleep(1);
  }
  double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  ssize_t ignored = ::write(resultFd, &cpu, sizeof cpu);
  (void)ignored;
  ::_exit(0);
}

void BM_IdleDaemon(benchmark::State& state) {
  for (auto _ : state) {
    if (auto ns = initdoubles::EnterPrivateMountNamespace(); !ns) {
      state.SkipWithError(ns.error().Message().c_str());
      return;
    }
    ::umount2("/sys/fs/cgroup", MNT_DETACH);
    ::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=01777");
    auto doubles = initdoubles::InitDoubles::Create({"systemctl", "strings", "service", "initctl"});
    if (!doubles) {
      state.SkipWithError(doubles.error().Message().c_str());
      return;
    }
    (*doubles)->Respond("systemctl", {}, "  -.mount  loaded active mounted  Root Mount\n");
    server::FakeServer server(server::ServerOptions{}, {kTestRegionName});
    metadata::FakeMetadataService metadata;
    ServeTestRegion(server, metadata, (*doubles)->Dir());
    server.SetReply("", "/tarsk/api/pellon_daemon", server::Reply(200, "thanks"));
    const std::string dir = (*doubles)->Dir() + "/install";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(PELLON_DAEMON_PATH, dir + "/pellon_daemon");

    auto daemon = executil::Command(dir + "/pellon_daemon", {"--standalone"});
    if (!daemon.Start()) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    clockid_t daemonClock{};
    ::clock_getcpuclockid(daemon.Pid(), &daemonClock);
    std::this_thread::sleep_for(30s);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const double daemonStart = CpuSeconds(daemonClock);
    pid_t loop = StartReferenceLoop(pipeFds[1]);
    std::this_thread::sleep_for(60s);
    const double daemonCpu = CpuSeconds(daemonClock) - daemonStart;
    const long daemonRss = RssKb(daemon.Pid());
    double loopCpu = 0;
    if (::read(pipeFds[0], &loopCpu, sizeof loopCpu) != sizeof loopCpu) loopCpu = -1;
    ::waitpid(loop, nullptr, 0);
    daemon.Kill();
    (void)daemon.Wait();

    std::string rss;
    auto reference = executil::Command(
        CURL_REFERENCE_PATH, {"https://" + std::string(kTestRegionName) + ":" +
                              std::to_string(server.Port()) + "/tarsk/api/connection_detect"});
    if (!reference.Output(rss)) state.SkipWithError("the curl reference failed");
    const long referenceRss = std::atol(rss.c_str());

    state.counters["daemon_cpu_ms"] = daemonCpu * 1000;
    state.counters["loop_cpu_ms"] = loopCpu * 1000;
    state.counters["cpu_ratio"] = loopCpu > 0 ? daemonCpu / loopCpu : -1;
    state.counters["daemon_rss_kb"] = static_cast<double>(daemonRss);
    state.counters["curl_rss_kb"] = static_cast<double>(referenceRss);
    state.counters["rss_ratio"] =
        referenceRss > 0 ? static_cast<double>(daemonRss) / static_cast<double>(referenceRss) : -1;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace morvex::daemon
