#include "daemon/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "base/chan.h"
#include "base/wraptask.h"
#include "daemon/files.h"
#include "daemon/log.h"
#include "daemon/report.h"
#include "daemon/self_limits.h"
#include "daemon/timer/job_timer.h"

namespace morvex::daemon {
namespace {

constexpr const char* kServiceName = "PellonDaemon";
constexpr const char* kServiceDisplayName = "PellonDaemon Service";
constexpr const char* kServiceDescription = "This is the PellonDaemon service";
constexpr const char* kLockName = "/aa2d0258-ffe9-11e7-ba89-0ed5f89f718b-pellon_daemon";
constexpr auto kFirstCheckDelay = std::chrono::seconds(20);

[[noreturn]] void ExitProcess(int status) {
  std::fflush(stdout);
  // Detached threads still run: no static destructor may run under them.
  ::_exit(status);
}

// The sending end of the guard queue that the recurring-check job holds: destroyed without
// having sent, it closes the queue, so the stop does not wait for ever.
struct GuardSender {
  explicit GuardSender(std::shared_ptr<base::Chan<JobGuard>> q) : queue(std::move(q)) {}
  GuardSender(const GuardSender&) = delete;
  GuardSender& operator=(const GuardSender&) = delete;
  std::shared_ptr<base::Chan<JobGuard>> queue;
  bool sent = false;
  ~GuardSender() {
    if (!sent) queue->Close();
  }
};

struct SharedTimer {
  explicit SharedTimer(JobTimer t) : timer(std::move(t)) {}
  std::mutex mu;
  JobTimer timer;
};

void PrintResult(const ServiceResult& result, const char* ok) {
  std::string line = result ? ok : result.error().Message();
  line += '\n';
  std::fputs(line.c_str(), stdout);
}

}  // namespace

void fatal(const std::string& message) {
  if (::syscall(SYS_gettid) == ::getpid()) {
    std::fflush(stdout);
    std::string line = message + "\n";
    (void)base::WriteAll(STDERR_FILENO, line);
    ::_exit(101);
  }
  base::Panic(message);
}

base::Result<InstanceLock> acquire_instance_lock(const std::string& path) {
  // O_NONBLOCK: a FIFO left at the path must not hold the start up.
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  struct stat st {};
  int fd = ::lstat(path.c_str(), &st) == 0
               ? ::open(path.c_str(), O_RDONLY | kFlags)
               : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kFlags, 0666);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path));
  InstanceLock lock{base::UniqueFd(fd), true};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open {}: not a regular file", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) lock.acquired = false;
  return lock;
}

std::string exe_dir() {
  auto exe = current_exe_path();
  if (!exe) fatal(exe.error().Message());
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) fatal("FILE must have the parent directory!");
  return slash == 0 ? "/" : exe->substr(0, slash);
}

std::optional<uint64_t> read_heart_beat_interval(const std::string& dir) {
  auto text = read_small_file(dir + "/extra_conf.json");
  if (!text) return std::nullopt;
  return parse_extra_conf(*text);
}

void run_daemon(std::shared_ptr<StopChan> receiver, std::shared_ptr<StopChan> sender,
                std::vector<std::string> /*arguments*/) {
  const std::string dir = exe_dir();
  const std::string logPath =
      dir + "/pellon_daemon-" + local_time_text("%Y-%m-%d_%H_%M_%S") + ".log";
  if (auto installed = install_log(logPath); !installed) fatal(installed.error().Message());
  log_info(std::string("pellon_daemon started,version=") + kDaemonVersion);

  const std::string lockPath = dir + kLockName;
  log_info("lock_name=" + lockPath);
  auto lock = acquire_instance_lock(lockPath);
  if (!lock) fatal(lock.error().Message());
  if (!lock->acquired) {
    std::fputs("another instance is running! exiting\n", stdout);
    log_error("another instance is running! exiting");
    ExitProcess(0);
  }

  if (auto cgroup = init_cgroup(); cgroup) {
    for (const std::string& note : self_cgroups().restartNotes) log_warn(note);
    check_cgroups(static_cast<uint32_t>(::getpid()),
                  [](std::string_view line) { log_error(line); });
  } else {
    log_error("init_cgroup error: " + cgroup.error().Message());
  }
  start_heart_beat(heart_beat_hooks());
  log_info("server host is =" + log_server_host());

  std::unique_ptr<JobTimer> firstTimer;
  std::shared_ptr<SharedTimer> secondTimer;
  try {
    firstTimer = std::make_unique<JobTimer>(create_timer(32));
    secondTimer = std::make_shared<SharedTimer>(create_timer(32));
  } catch (const std::exception& e) {
    fatal(e.what());
  }

  uint64_t interval = kDefaultHeartBeatInterval;
  if (auto configured = read_heart_beat_interval(dir)) {
    interval = *configured;
    log_info("use heart_beat_interval in extra_conf : " + std::to_string(interval));
  }

  auto firstCheck = std::make_unique<JobGuard>(
      schedule_after(*firstTimer, kFirstCheckDelay, [] { check_agent(); }));

  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto startDelay = std::chrono::seconds(std::uniform_int_distribution<int>(1, 100)(random));

  auto guardQueue = std::make_shared<base::Chan<JobGuard>>(base::Chan<JobGuard>::kUnbounded);
  auto guardSender = std::make_shared<GuardSender>(guardQueue);
  auto startRecurring = std::make_unique<JobGuard>(
      schedule_after(*firstTimer, startDelay, [interval, guardSender, secondTimer] {
        std::lock_guard lock(secondTimer->mu);
        const auto span = std::chrono::seconds(static_cast<int64_t>(interval));
        const auto due = std::chrono::system_clock::now() + span;
        guardSender->sent = guardSender->queue->Send(
            schedule_at(secondTimer->timer, due, span, [] { check_agent(); }));
      }));
  guardSender.reset();

  // The queue cannot close meanwhile: sender, held until the return, is one of its ends.
  for (;;) {
    auto code = receiver->Recv();
    if (!code || *code == kStopCode) break;
  }

  log_info("Stop code received!");
  auto recurring = guardQueue->Recv();
  if (!recurring) fatal("the recurring check was dropped before it ran");
  stop_heart_beat();
  log_info(std::string("pellon_daemon stopped,version=") + kDaemonVersion);
  recurring.reset();
  startRecurring.reset();
  guardQueue.reset();
  firstCheck.reset();
  secondTimer.reset();
  firstTimer.reset();
  lock->file.Reset();
  sender.reset();
}

int parse_command_line(const std::vector<std::string>& args) {
  // A fatal error off the main thread ends that thread alone.
  base::SetDefaultPanicHandler([](const std::string&, const std::string&) {});
  const std::string command = args.size() == 2 ? args[1] : "";
  auto service = make_service(kServiceName, kServiceDisplayName, kServiceDescription);
  if (!service) fatal(service.error().Message());
  DaemonService& s = **service;
  if (command == "--create") {
    PrintResult(s.install(), "create ok");
  } else if (command == "--delete") {
    PrintResult(s.uninstall(), "delete ok");
  } else if (command == "--start") {
    PrintResult(s.start(), "start ok");
  } else if (command == "--stop") {
    PrintResult(s.stop(), "stop ok");
  } else if (command == "--version") {
    std::fputs("1.0.0.9\n", stdout);
  } else if (command == "--standalone") {
    if (auto r = run_service(run_daemon, {}); !r) fatal(r.error().Message());
  } else {
    if (auto r = dispatch_service(s, run_daemon); !r) fatal(r.error().Message());
  }
  return 0;
}

}  // namespace morvex::daemon
