#include "common/util/systemdutil/bus_connection.h"

#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/fd.h"
#include "base/wraptask.h"

namespace morvex::systemdutil {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kObjectPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// sd-bus's own reply time-out is set past the caller's deadline, so the deadline decides.
constexpr auto kReplyMargin = std::chrono::seconds(1);

bool IsClosedErrno(int err) {
  return err == ENOTCONN || err == ECONNRESET || err == EPIPE || err == ESHUTDOWN ||
         err == ECONNABORTED;
}

base::Error FromBusErrno(int negativeErrno, std::string_view context) {
  if (IsClosedErrno(-negativeErrno)) return ErrClosed();
  return base::Error::FromErrno(-negativeErrno, context);
}

// A string as a quoted literal: backslash and double quote escaped, control bytes in \x
// form.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The text form of the variant at the read position: a string in double quotes; booleans,
// 32-bit signed integers and reals as they are; any other value with "@", its signature
// and a blank in front, since its text alone does not tell its type.
base::Result<std::string> FormatVariant(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return base::Fail(base::Error::FromErrno(-r, "read variant"));
  if (r == 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr) {
    return base::Fail(base::Error("read variant: the reply holds no variant"));
  }
  std::string sig = contents;
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, sig.c_str());
  if (r < 0) return base::Fail(base::Error::FromErrno(-r, "read variant"));
  std::string text;
  bool plain = true;
  auto fail = [](int err) { return base::Fail(base::Error::FromErrno(-err, "read variant")); };
  if (sig.size() == 1) {
    switch (sig[0]) {
      case 's':
      case 'o':
      case 'g': {
        const char* s = nullptr;
        if ((r = sd_bus_message_read_basic(m, sig[0], &s)) < 0) return fail(r);
        text = Quote(s);
        plain = sig[0] == 's';
        break;
      }
      case 'b': {
        int b = 0;
        if ((r = sd_bus_message_read_basic(m, 'b', &b)) < 0) return fail(r);
        text = b ? "true" : "false";
        break;
      }
      case 'y': {
        uint8_t v = 0;
        if ((r = sd_bus_message_read_basic(m, 'y', &v)) < 0) return fail(r);
        text = fmt::format("0x{:02x}", v);
        plain = false;
        break;
      }
      case 'n':
      case 'q':
      case 'i':
      case 'u':
      case 'x':
      case 't':
      case 'h': {
        int64_t sv = 0;
        uint64_t uv = 0;
        bool isSigned = true;
        union {
          int16_t n;
          uint16_t q;
          int32_t i;
          uint32_t u;
          int64_t x;
          uint64_t t;
        } v{};
        if ((r = sd_bus_message_read_basic(m, sig[0], &v)) < 0) return fail(r);
        switch (sig[0]) {
          case 'n':
            sv = v.n;
            break;
          case 'q':
            uv = v.q;
            isSigned = false;
            break;
          case 'i':
          case 'h':
            sv = v.i;
            break;
          case 'u':
            uv = v.u;
            isSigned = false;
            break;
          case 'x':
            sv = v.x;
            break;
          default:
            uv = v.t;
            isSigned = false;
            break;
        }
        text = isSigned ? std::to_string(sv) : std::to_string(uv);
        plain = sig[0] == 'i';
        break;
      }
      case 'd': {
        double d = 0;
        if ((r = sd_bus_message_read_basic(m, 'd', &d)) < 0) return fail(r);
        text = fmt::format("{}", d);
        break;
      }
      default:
        plain = false;
        if ((r = sd_bus_message_skip(m, sig.c_str())) < 0) return fail(r);
    }
  } else {
    // Containers are not shown beyond their type.
    plain = false;
    if ((r = sd_bus_message_skip(m, sig.c_str())) < 0) return fail(r);
  }
  sd_bus_message_exit_container(m);
  if (!plain) text = "@" + sig + " " + text;
  return text;
}

enum class ReplyKind { kProperty, kJob };

struct PendingCall {
  explicit PendingCall(BusConnection::Loop* owner, ReplyKind replyKind)
      : loop(owner), kind(replyKind) {}

  BusConnection::Loop* const loop;
  const ReplyKind kind;

  std::mutex mu;
  std::condition_variable_any changed;
  bool done = false;
  base::Result<std::string> result{std::string()};
  std::shared_ptr<base::Chan<std::string>> jobResult;

  // Loop thread only.
  sd_bus_slot* slot = nullptr;
  std::string jobPath;
};

void Complete(PendingCall& call, base::Result<std::string> result,
              std::shared_ptr<base::Chan<std::string>> jobResult = nullptr) {
  std::lock_guard lock(call.mu);
  if (call.done) return;
  call.done = true;
  call.result = std::move(result);
  call.jobResult = std::move(jobResult);
  call.changed.notify_all();
}

}  // namespace

const base::Error& ErrClosed() {
  static const base::Error kErr("dbus: connection closed by user");
  return kErr;
}

struct BusConnection::Loop {
  Target target;
  base::UniqueFd wakeFd;
  std::jthread thread;
  std::mutex closeMu;

  std::mutex taskMu;
  std::deque<std::function<void()>> tasks;
  bool accepting = true;

  // Loop thread only.
  sd_event* event = nullptr;
  sd_event_source* wakeSource = nullptr;
  sd_bus* bus = nullptr;
  sd_bus_slot* jobMatch = nullptr;
  bool ended = false;
  std::unordered_map<PendingCall*, std::shared_ptr<PendingCall>> calls;
  std::unordered_map<std::string, std::shared_ptr<base::Chan<std::string>>> jobs;

  // Runs `task` on the loop thread; false once the loop has ended.
  bool Post(std::function<void()> task) {
    {
      std::lock_guard lock(taskMu);
      if (!accepting) return false;
      tasks.push_back(std::move(task));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd.Get(), &one, sizeof one);
    return true;
  }

  void RunTasks() {
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wakeFd.Get(), &count, sizeof count);
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard lock(taskMu);
      todo.swap(tasks);
    }
    for (auto& task : todo) task();
  }

  static int OnWake(sd_event_source*, int, uint32_t, void* userdata) {
    static_cast<Loop*>(userdata)->RunTasks();
    return 0;
  }

  base::Result<void> Setup() {
    int r = sd_event_new(&event);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "new event loop"));
    r = sd_event_add_io(event, &wakeSource, wakeFd.Get(), EPOLLIN, OnWake, this);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "watch wake-up descriptor"));

    if (target.address.empty()) {
      r = sd_bus_open_system(&bus);
      if (r < 0) return base::Fail(base::Error::FromErrno(-r, "connect to the system bus"));
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, target.address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, target.direct ? 0 : 1);
      if (r >= 0) r = sd_bus_start(bus);
      if (r < 0) return base::Fail(base::Error::FromErrno(-r, "connect to " + target.address));
    }
    // Only systemd's own JobRemoved counts: on the bus the sender must own systemd's name;
    // a direct connection has no other peer.
    r = sd_bus_match_signal(bus, &jobMatch, target.direct ? nullptr : kDestination, nullptr,
                            kManagerInterface, "JobRemoved", OnJobRemoved, this);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "subscribe to JobRemoved"));
    r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "attach bus to event loop"));
    // When the peer hangs up, the loop ends and the connection counts as closed.
    sd_bus_set_exit_on_disconnect(bus, 1);
    return {};
  }

  void Serve(std::promise<base::Result<void>>* ready) {
    auto setup = Setup();
    bool ok = setup.has_value();
    ready->set_value(std::move(setup));
    if (ok) sd_event_loop(event);
    {
      std::lock_guard lock(taskMu);
      accepting = false;
    }
    ended = true;
    RunTasks();  // work handed over before the end fails with ErrClosed
    Cleanup();
  }

  void Cleanup() {
    for (auto& [raw, call] : calls) {
      sd_bus_slot_unref(call->slot);
      call->slot = nullptr;
      Complete(*call, base::Fail(ErrClosed()));
    }
    calls.clear();
    for (auto& [path, queue] : jobs) queue->Close();
    jobs.clear();
    if (jobMatch != nullptr) jobMatch = sd_bus_slot_unref(jobMatch);
    if (bus != nullptr) {
      sd_bus_set_exit_on_disconnect(bus, 0);
      sd_bus_detach_event(bus);
      bus = sd_bus_close_unref(bus);
    }
    if (wakeSource != nullptr) wakeSource = sd_event_source_unref(wakeSource);
    if (event != nullptr) event = sd_event_unref(event);
  }

  void Submit(const std::shared_ptr<PendingCall>& call, const char* interface,
              const std::string& member, const std::string& first, const std::string& second,
              uint64_t timeoutUsec) {
    if (ended) {
      Complete(*call, base::Fail(ErrClosed()));
      return;
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, kDestination, kObjectPath, interface,
                                           member.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "ss", first.c_str(), second.c_str());
    if (r >= 0) r = sd_bus_call_async(bus, &call->slot, m, OnReply, call.get(), timeoutUsec);
    sd_bus_message_unref(m);
    if (r < 0) {
      Complete(*call, base::Fail(FromBusErrno(r, "call " + member)));
      return;
    }
    calls.emplace(call.get(), call);
  }

  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* raw = static_cast<PendingCall*>(userdata);
    Loop* self = raw->loop;
    auto it = self->calls.find(raw);
    if (it == self->calls.end()) return 0;
    std::shared_ptr<PendingCall> call = it->second;
    self->calls.erase(it);
    call->slot = sd_bus_slot_unref(call->slot);

    if (sd_bus_message_is_method_error(m, nullptr) > 0) {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      // sd-bus answers calls still pending with NoReply when the connection terminates.
      if (sd_bus_is_open(self->bus) <= 0 && sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY)) {
        Complete(*call, base::Fail(ErrClosed()));
        return 0;
      }
      std::string name = e != nullptr && e->name != nullptr ? e->name : "unknown error";
      std::string text = e != nullptr && e->message != nullptr && *e->message ? e->message : name;
      Complete(*call, base::Fail(base::Error::WithDetail(
                          std::move(text), std::make_shared<DbusErrorDetail>(std::move(name)))));
      return 0;
    }

    if (call->kind == ReplyKind::kProperty) {
      Complete(*call, FormatVariant(m));
      return 0;
    }
    const char* path = nullptr;
    int r = sd_bus_message_read(m, "o", &path);
    if (r < 0) {
      Complete(*call, base::Fail(base::Error::FromErrno(-r, "read job path")));
      return 0;
    }
    // Registered here, on the loop thread, before any later message (the job's JobRemoved
    // included) is handled.
    auto queue = std::make_shared<base::Chan<std::string>>(1);
    self->jobs[path] = queue;
    call->jobPath = path;
    Complete(*call, std::string(path), queue);
    return 0;
  }

  static int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Loop*>(userdata);
    uint32_t id = 0;
    const char* path = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) < 0) return 0;
    auto it = self->jobs.find(path);
    if (it == self->jobs.end()) return 0;
    it->second->TrySend(result);
    self->jobs.erase(it);
    return 0;
  }

  // The caller stopped waiting: drop the call, or the job it registered.
  void Abandon(const std::shared_ptr<PendingCall>& call) {
    auto it = calls.find(call.get());
    if (it != calls.end()) {
      call->slot = sd_bus_slot_unref(call->slot);
      calls.erase(it);
      return;
    }
    if (!call->jobPath.empty()) {
      auto job = jobs.find(call->jobPath);
      if (job != jobs.end() && job->second == call->jobResult) jobs.erase(job);
    }
  }

  // Hands the call to the loop and waits for its reply within the context.
  base::Result<std::shared_ptr<PendingCall>> Call(const base::Context& ctx, ReplyKind kind,
                                                  const char* interface, std::string member,
                                                  std::string first, std::string second) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    uint64_t timeoutUsec = 0;  // sd-bus's default
    if (ctx.Deadline()) {
      auto left = *ctx.Deadline() - base::Context::Clock::now() + kReplyMargin;
      timeoutUsec = static_cast<uint64_t>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
    auto call = std::make_shared<PendingCall>(this, kind);
    bool posted = Post([this, call, interface, member = std::move(member), first = std::move(first),
                        second = std::move(second), timeoutUsec] {
      Submit(call, interface, member, first, second, timeoutUsec);
    });
    if (!posted) return base::Fail(ErrClosed());

    std::unique_lock lock(call->mu);
    bool done = ctx.Deadline()
                    ? call->changed.wait_until(lock, ctx.StopToken(), *ctx.Deadline(),
                                               [&] { return call->done; })
                    : call->changed.wait(lock, ctx.StopToken(), [&] { return call->done; });
    if (!done) {
      lock.unlock();
      Post([this, call] { Abandon(call); });
      return base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded()));
    }
    return call;
  }
};

BusConnection::BusConnection() : loop_(std::make_unique<Loop>()) {}

BusConnection::~BusConnection() { Close(); }

base::Result<std::shared_ptr<BusConnection>> BusConnection::Open(const Target& target) {
  std::shared_ptr<BusConnection> conn(new BusConnection());
  Loop* loop = conn->loop_.get();
  loop->target = target;
  loop->wakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->wakeFd) return base::Fail(base::Error::FromErrno("eventfd"));
  std::promise<base::Result<void>> ready;
  auto readyFuture = ready.get_future();
  auto thread = base::StartJoinableWithDefaultPanicHandler(
      [loop, &ready](std::stop_token) { loop->Serve(&ready); });
  if (!thread) return base::Fail(base::Errorf("dbus: start the connection: {}", thread.error()));
  loop->thread = std::move(*thread);
  auto result = readyFuture.get();
  if (!result) {
    loop->thread.join();
    return base::Fail(result.error());
  }
  return conn;
}

void BusConnection::Close() {
  std::lock_guard lock(loop_->closeMu);
  Loop* loop = loop_.get();
  loop->Post([loop] {
    if (loop->event != nullptr) sd_event_exit(loop->event, 0);
  });
  if (loop->thread.joinable()) loop->thread.join();
}

base::Result<std::string> BusConnection::ManagerProperty(const base::Context& ctx,
                                                         const std::string& property) {
  auto call = loop_->Call(ctx, ReplyKind::kProperty, kPropertiesInterface, "Get", kManagerInterface,
                          property);
  if (!call) return base::Fail(call.error());
  std::lock_guard lock((*call)->mu);
  return (*call)->result;
}

base::Result<BusConnection::Job> BusConnection::QueueJob(const base::Context& ctx,
                                                         const std::string& method,
                                                         const std::string& unit) {
  auto call = loop_->Call(ctx, ReplyKind::kJob, kManagerInterface, method, unit, "replace");
  if (!call) return base::Fail(call.error());
  std::lock_guard lock((*call)->mu);
  if (!(*call)->result) return base::Fail((*call)->result.error());
  return Job{*(*call)->result, (*call)->jobResult};
}

}  // namespace morvex::systemdutil
