// The interrupt handler: the signal handler writes one byte into a pipe, and the thread
// "ctrl-c" reads it and runs the callback outside signal context.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/wraptask.h"
#include "daemon/service/service.h"

namespace morvex::daemon {
namespace {

std::atomic<int> wakeFd{-1};

void OnInterrupt(int) {
  int saved = errno;
  const char byte = 1;
  // A full pipe already holds wake-ups enough; the byte may be dropped.
  [[maybe_unused]] ssize_t n = ::write(wakeFd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

base::Result<void> set_ctrl_c_handler(std::function<void()> callback) {
  if (wakeFd.load() >= 0) return base::Fail(base::Error("the interrupt handler is set already"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::Error::FromErrno("pipe"));
  // The reading end blocks; the writing end never does (a handler must not).
  ::fcntl(fds[0], F_SETFL, 0);
  const int readFd = fds[0];
  auto started = base::StartWithPanicHandler(
      [readFd, callback = std::move(callback)] {
        ::pthread_setname_np(::pthread_self(), "ctrl-c");
        char buf[64];
        for (;;) {
          ssize_t n = ::read(readFd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          for (ssize_t i = 0; i < n; ++i) callback();
        }
      },
      [](const std::string&, const std::string&) {});
  if (!started) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(started.error());
  }
  wakeFd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0)
    return base::Fail(base::Error::FromErrno("sigaction"));
  return {};
}

}  // namespace morvex::daemon
