#include "base/wraptask.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <fmt/format.h>
#include <libunwind.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace morvex::base {
namespace {

std::mutex _defaultPanicHandlerInitLock;
std::atomic<bool> failTaskStarts{false};
PanicHandler& DefaultHandlerSlot() {
  static PanicHandler handler = defaultPanicHandler;
  return handler;
}

PanicHandler CurrentDefaultHandler() {
  std::lock_guard lock(_defaultPanicHandlerInitLock);
  return DefaultHandlerSlot();
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteAll(int fd, const std::string& text) { WriteAll(fd, text.data(), text.size()); }

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

// --- fatal signals: only async-signal-safe calls below this line ---

struct SignalName {
  int signo;
  const char* text;
};
constexpr SignalName kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV: segmentation violation"},
    {SIGABRT, "SIGABRT: abort"},
    {SIGBUS, "SIGBUS: bus error"},
    {SIGFPE, "SIGFPE: floating-point exception"},
    {SIGILL, "SIGILL: illegal instruction"},
};

void WriteRaw(const char* text) { WriteAll(2, text, std::strlen(text)); }

void WriteHex(uintptr_t value) {
  char buf[2 + sizeof(uintptr_t) * 2 + 1];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  WriteRaw(p);
}

void WriteDecimal(unsigned value) {
  char buf[16];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  WriteRaw(p);
}

// Walks the stack with libunwind (safe here with UNW_LOCAL_ONLY) and writes mangled
// names: demangling allocates, which a signal handler must not do.
void WriteSignalBacktrace() {
  WriteRaw("\n\nstack trace:\n");
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return;
  unsigned frame = 0;
  while (unw_step(&cursor) > 0 && frame < 64) {
    unw_word_t ip = 0;
    unw_word_t offset = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    char name[256];
    WriteRaw("#");
    WriteDecimal(frame++);
    WriteRaw(" ");
    WriteHex(ip);
    if (unw_get_proc_name(&cursor, name, sizeof name, &offset) == 0) {
      WriteRaw(" ");
      WriteRaw(name);
      WriteRaw("+");
      WriteHex(offset);
    }
    WriteRaw("\n");
  }
}

void FatalSignalHandler(int signo) {
  const char* text = "unknown signal";
  for (const auto& s : kFatalSignals) {
    if (s.signo == signo) text = s.text;
  }
  WriteRaw("panic: ");
  WriteRaw(text);
  WriteSignalBacktrace();
  // The disposition is back to default (SA_RESETHAND); re-raise so the process ends by
  // the same signal. A fault re-executes the instruction on return and ends it too.
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

std::string FailureText(std::exception_ptr failure, std::string* stack) {
  try {
    std::rethrow_exception(failure);
  } catch (const PanicException& e) {
    *stack = e.Stack();
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs start (which makes the thread) with the termination signals blocked, so the new
// thread inherits that mask; a thread that cannot be had is an error.
template <typename Start>
Result<void> StartMasked(Start start) {
  // Background tasks never take the termination signals: they reach the main thread (their
  // default effect) or the one thread of the service that waits for them.
  sigset_t termination;
  sigset_t previous;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  pthread_sigmask(SIG_BLOCK, &termination, &previous);
  Result<void> started;
  try {
    if (failTaskStarts.load()) throw std::system_error(EAGAIN, std::generic_category());
    start();
  } catch (const std::system_error& e) {
    started = Fail(Errorf("cannot start a task: {}", e.code().message()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace

PanicException::PanicException(const std::string& value)
    : std::runtime_error(value), stack_(CaptureStack(1)) {}

void Panic(const std::string& value) { throw PanicException(value); }

std::string CaptureStack(int skipFrames) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return {};
  std::string out = "\n\nstack trace:\n";
  int skipped = -1;  // the frame of CaptureStack itself
  unsigned frame = 0;
  while (unw_step(&cursor) > 0 && frame < 64) {
    if (++skipped < skipFrames) continue;
    unw_word_t ip = 0;
    unw_word_t offset = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    char name[512];
    out += fmt::format("#{} 0x{:x}", frame++, static_cast<uintptr_t>(ip));
    if (unw_get_proc_name(&cursor, name, sizeof name, &offset) == 0) {
      out += fmt::format(" {}+0x{:x}", Demangle(name), static_cast<uintptr_t>(offset));
    }
    out += '\n';
  }
  return out;
}

void AbortProcess() {
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void defaultPanicHandler(const std::string&, const std::string&) { AbortProcess(); }

PanicHandler SetDefaultPanicHandler(PanicHandler handler) {
  std::lock_guard lock(_defaultPanicHandlerInitLock);
  return std::exchange(DefaultHandlerSlot(), std::move(handler));
}

void CallWithPanicHandler(const std::function<void()>& f, const PanicHandler& handler) {
  std::exception_ptr failure;
  std::string stack;
  try {
    f();
    return;
  } catch (...) {
    failure = std::current_exception();
    // Where the exception was raised is gone by now; the catching thread's stack still
    // names the task that failed.
    stack = CaptureStack(0);
  }
  std::string text = FailureText(failure, &stack);
  WriteAll(2, "panic: " + text + stack);
  if (handler) handler(text, stack);
}

Result<void> StartWithPanicHandler(std::function<void()> f, PanicHandler handler) {
  return StartMasked([&] {
    std::thread([f = std::move(f), handler = std::move(handler)] {
      CallWithPanicHandler(f, handler);
    }).detach();
  });
}

Result<std::jthread> StartJoinableWithDefaultPanicHandler(std::function<void(std::stop_token)> f) {
  std::jthread thread;
  auto started = StartMasked([&] {
    thread =
        std::jthread([f = std::move(f), handler = CurrentDefaultHandler()](std::stop_token stop) {
          CallWithPanicHandler([&] { f(std::move(stop)); }, handler);
        });
  });
  if (!started) return Fail(started.error());
  return thread;
}

void FailTaskStartsForTest(bool fail) { failTaskStarts.store(fail); }

void CallWithDefaultPanicHandler(const std::function<void()>& f) {
  CallWithPanicHandler(f, CurrentDefaultHandler());
}

Result<void> StartWithDefaultPanicHandler(std::function<void()> f) {
  return StartWithPanicHandler(std::move(f), CurrentDefaultHandler());
}

void CallDefaultPanicHandler(const std::string& failure, const std::string& stack) {
  PanicHandler handler = CurrentDefaultHandler();
  if (handler) handler(failure, stack);
}

void InstallFatalSignalHandlers() {
  // An alternate stack so a stack overflow can still be reported; it serves the thread
  // that installs the handlers first (normally main).
  static std::once_flag altStackOnce;
  std::call_once(altStackOnce, [] {
    alignas(16) static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
  });
  struct sigaction sa {};
  sa.sa_handler = FatalSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (const auto& s : kFatalSignals) ::sigaction(s.signo, &sa, nullptr);
}

}  // namespace morvex::base
