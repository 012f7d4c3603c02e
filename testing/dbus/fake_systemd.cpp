#include "testing/dbus/fake_systemd.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "base/fd.h"

namespace morvex::dbus {
namespace {

constexpr const char* kBusName = "org.freedesktop.systemd1";
constexpr const char* kObjectPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

}  // namespace

// The serving side: one event loop thread owning every sd-bus object. Other threads reach
// it only through Post.
struct FakeSystemd::Server {
  struct Held {
    sd_bus_message* message = nullptr;
    Job job;
  };

  explicit Server(FakeSystemd* owner) : owner(owner) {}

  FakeSystemd* owner;
  std::string busAddress;   // bus mode
  std::string privatePath;  // private-socket mode

  // Loop thread only.
  sd_event* event = nullptr;
  sd_event_source* wakeSource = nullptr;
  sd_event_source* listenSource = nullptr;
  base::UniqueFd listenFd;
  std::vector<sd_bus*> buses;
  std::vector<Held> held;

  base::UniqueFd wakeFd;
  std::mutex taskMu;
  std::deque<std::function<void()>> tasks;
  bool accepting = true;
  std::thread thread;

  static const sd_bus_vtable kVtable[];

  // Runs `task` on the loop thread; false when the loop has ended.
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

  // Runs `task` on the loop thread and waits for it.
  bool Run(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!Post([task = std::move(task), done] {
          task();
          done->set_value();
        })) {
      return false;
    }
    future.wait();
    return true;
  }

  static int OnWake(sd_event_source*, int fd, uint32_t, void* userdata) {
    auto* self = static_cast<Server*>(userdata);
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard lock(self->taskMu);
      todo.swap(self->tasks);
    }
    for (auto& task : todo) task();
    return 0;
  }

  base::Result<void> AddObject(sd_bus* bus) {
    int r = sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kManagerInterface, kVtable, this);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "add manager object"));
    r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "attach bus to event loop"));
    return {};
  }

  base::Result<void> ConnectBus() {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "new bus"));
    buses.push_back(bus);
    r = sd_bus_set_address(bus, busAddress.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "connect to " + busAddress));
    if (auto a = AddObject(bus); !a) return a;
    r = sd_bus_request_name(bus, kBusName, 0);
    if (r < 0)
      return base::Fail(base::Error::FromErrno(-r, std::string("request name ") + kBusName));
    return {};
  }

  base::Result<void> Listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (privatePath.size() >= sizeof addr.sun_path) {
      return base::Fail(base::Errorf("socket path too long: {}", privatePath));
    }
    std::memcpy(addr.sun_path, privatePath.c_str(), privatePath.size() + 1);
    ::unlink(privatePath.c_str());
    listenFd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd) return base::Fail(base::Error::FromErrno("socket"));
    if (::bind(listenFd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return base::Fail(base::Error::FromErrno("bind " + privatePath));
    }
    if (::listen(listenFd.Get(), 16) != 0) return base::Fail(base::Error::FromErrno("listen"));
    int r = sd_event_add_io(event, &listenSource, listenFd.Get(), EPOLLIN, OnAccept, this);
    if (r < 0) return base::Fail(base::Error::FromErrno(-r, "watch listening socket"));
    return {};
  }

  static int OnAccept(sd_event_source*, int fd, uint32_t, void* userdata) {
    auto* self = static_cast<Server*>(userdata);
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) return 0;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
      ::close(conn);
      return 0;
    }
    self->buses.push_back(bus);
    sd_id128_t id;
    sd_id128_randomize(&id);
    int r = sd_bus_set_fd(bus, conn, conn);
    if (r < 0) ::close(conn);
    if (r >= 0) r = sd_bus_set_server(bus, 1, id);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0) (void)self->AddObject(bus);
    return 0;
  }

  void EmitJobRemoved(const Job& job, const std::string& result) {
    for (sd_bus* bus : buses) {
      if (sd_bus_is_open(bus) <= 0) continue;
      sd_bus_emit_signal(bus, kObjectPath, kManagerInterface, "JobRemoved", "uoss", job.id,
                         job.path.c_str(), job.unit.c_str(), result.c_str());
    }
  }

  int Answer(sd_bus_message* call, const Job& job) {
    int r = sd_bus_reply_method_return(call, "o", job.path.c_str());
    if (r < 0) return r;
    bool send;
    std::string result;
    {
      std::lock_guard lock(owner->mu_);
      send = owner->sendJobRemoved_;
      auto it = owner->unitJobResults_.find(job.unit);
      result = it != owner->unitJobResults_.end() ? it->second : owner->jobResult_;
    }
    if (send) EmitJobRemoved(job, result);
    return 1;
  }

  void ReleaseHeld() {
    auto todo = std::move(held);
    held.clear();
    for (auto& h : todo) {
      Answer(h.message, h.job);
      sd_bus_message_unref(h.message);
    }
  }

  static int OnUnitMethod(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<Server*>(userdata);
    FakeSystemd& fake = *self->owner;
    const char* unit = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &unit, &mode);
    if (r < 0) return r;
    Job job;
    bool exists;
    bool answer;
    {
      std::lock_guard lock(fake.mu_);
      fake.calls_.push_back(Call{sd_bus_message_get_member(m), unit, mode});
      exists = fake.units_.count(unit) > 0;
      answer = fake.answerCalls_;
      if (exists) {
        job.id = ++fake.lastJobId_;
        job.path = std::string(kObjectPath) + "/job/" + std::to_string(job.id);
        job.unit = unit;
        fake.jobPaths_.push_back(job.path);
      }
      fake.callsChanged_.notify_all();
    }
    if (!exists) {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.",
                               unit);
    }
    if (!answer) {
      self->held.push_back(Held{sd_bus_message_ref(m), job});
      return 1;
    }
    return self->Answer(m, job);
  }

  static int OnGetSystemState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                              void* userdata, sd_bus_error*) {
    auto* self = static_cast<Server*>(userdata);
    std::string state;
    {
      std::lock_guard lock(self->owner->mu_);
      state = self->owner->systemState_;
    }
    return sd_bus_message_append(reply, "s", state.c_str());
  }

  // Sets up on the loop thread, reports through `ready`, then serves until Stop.
  void Serve(std::promise<base::Result<void>>* ready) {
    auto setup = [&]() -> base::Result<void> {
      int r = sd_event_new(&event);
      if (r < 0) return base::Fail(base::Error::FromErrno(-r, "new event loop"));
      r = sd_event_add_io(event, &wakeSource, wakeFd.Get(), EPOLLIN, OnWake, this);
      if (r < 0) return base::Fail(base::Error::FromErrno(-r, "watch wake-up descriptor"));
      return busAddress.empty() ? Listen() : ConnectBus();
    };
    auto result = setup();
    bool ok = result.has_value();
    ready->set_value(std::move(result));
    if (ok) sd_event_loop(event);
    {
      std::lock_guard lock(taskMu);
      accepting = false;
    }
    // Tasks posted before the loop ended still run, so no waiter is left behind.
    OnWake(nullptr, wakeFd.Get(), 0, this);
    for (auto& h : held) sd_bus_message_unref(h.message);
    held.clear();
    for (sd_bus* bus : buses) {
      sd_bus_detach_event(bus);
      sd_bus_close_unref(bus);
    }
    buses.clear();
    if (listenSource != nullptr) sd_event_source_unref(listenSource);
    listenFd.Reset();
    if (!privatePath.empty()) ::unlink(privatePath.c_str());
    if (wakeSource != nullptr) sd_event_source_unref(wakeSource);
    if (event != nullptr) sd_event_unref(event);
    event = nullptr;
  }
};

const sd_bus_vtable FakeSystemd::Server::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("SystemState", "s", OnGetSystemState, 0, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", OnUnitMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", OnUnitMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END};

FakeSystemd::FakeSystemd() = default;

FakeSystemd::~FakeSystemd() { Stop(); }

base::Result<void> FakeSystemd::Start(const std::string& busAddress) {
  auto server = std::make_unique<Server>(this);
  server->busAddress = busAddress;
  return StartServer(std::move(server));
}

base::Result<void> FakeSystemd::StartPrivate(const std::string& socketPath) {
  auto server = std::make_unique<Server>(this);
  server->privatePath = socketPath;
  return StartServer(std::move(server));
}

base::Result<void> FakeSystemd::StartServer(std::unique_ptr<Server> server) {
  if (server_ != nullptr) return base::Fail(base::Error("fake systemd already runs"));
  server->wakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wakeFd) return base::Fail(base::Error::FromErrno("eventfd"));
  std::promise<base::Result<void>> ready;
  auto readyFuture = ready.get_future();
  Server* raw = server.get();
  server->thread = std::thread([raw, &ready] { raw->Serve(&ready); });
  auto result = readyFuture.get();
  server_ = std::move(server);
  if (!result) Stop();
  return result;
}

void FakeSystemd::Stop() {
  if (server_ == nullptr) return;
  Server* server = server_.get();
  server->Post([server] {
    if (server->event != nullptr) sd_event_exit(server->event, 0);
  });
  if (server->thread.joinable()) server->thread.join();
  server_.reset();
}

bool FakeSystemd::Running() const { return server_ != nullptr; }

void FakeSystemd::SetSystemState(std::string state) {
  std::lock_guard lock(mu_);
  systemState_ = std::move(state);
}

void FakeSystemd::SetUnits(std::set<std::string> units) {
  std::lock_guard lock(mu_);
  units_ = std::move(units);
}

void FakeSystemd::AddUnit(const std::string& unit) {
  std::lock_guard lock(mu_);
  units_.insert(unit);
}

void FakeSystemd::SetJobResult(std::string result) {
  std::lock_guard lock(mu_);
  jobResult_ = std::move(result);
}

void FakeSystemd::SetUnitJobResult(const std::string& unit, std::string result) {
  std::lock_guard lock(mu_);
  unitJobResults_[unit] = std::move(result);
}

void FakeSystemd::SetSendJobRemoved(bool send) {
  std::lock_guard lock(mu_);
  sendJobRemoved_ = send;
}

void FakeSystemd::SetAnswerCalls(bool answer) {
  std::lock_guard lock(mu_);
  answerCalls_ = answer;
}

void FakeSystemd::ReleaseHeldCalls() {
  if (server_ == nullptr) return;
  Server* server = server_.get();
  server->Run([server] { server->ReleaseHeld(); });
}

base::Result<void> FakeSystemd::EmitJobRemoved(const std::string& jobPath, const std::string& unit,
                                               const std::string& result) {
  if (server_ == nullptr) return base::Fail(base::Error("fake systemd does not run"));
  Job job;
  auto slash = jobPath.rfind('/');
  job.id = static_cast<uint32_t>(std::strtoul(jobPath.c_str() + slash + 1, nullptr, 10));
  job.path = jobPath;
  job.unit = unit;
  Server* server = server_.get();
  if (!server->Run([server, job, result] { server->EmitJobRemoved(job, result); })) {
    return base::Fail(base::Error("fake systemd stopped"));
  }
  return {};
}

std::vector<FakeSystemd::Call> FakeSystemd::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeSystemd::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return callsChanged_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<std::string> FakeSystemd::JobPaths() const {
  std::lock_guard lock(mu_);
  return jobPaths_;
}

}  // namespace morvex::dbus
