#include "common/util/systemdutil/systemdutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/util/systemdutil/bus_connection.h"

namespace morvex::systemdutil {
namespace {

constexpr const char* kDefaultPrivateSocket = "/run/systemd/private";
constexpr const char* kDefaultRunDir = "/run/systemd/system";
constexpr const char* kCgroupV2Documentation =
    "the cgroup v2 documentation of your container runtime";

struct Settings {
  std::mutex mu;
  std::string privateSocket = kDefaultPrivateSocket;
  std::string runDir = kDefaultRunDir;
  std::chrono::milliseconds jobWaitLimit = kDefaultJobWaitLimit;
};

Settings& GetSettings() {
  static Settings settings;
  return settings;
}

// The shared connection and the lock that guards it. Both live until the process ends
// (never destroyed, so no exit path waits for the connection's thread).
std::shared_ptr<BusConnection>& dbusC = *new std::shared_ptr<BusConnection>();
std::shared_mutex& dbusMu = *new std::shared_mutex();

std::once_flag isRunningSystemdOnce;
bool isRunningSystemd = false;

using Operation = std::function<base::Result<std::string>(BusConnection&)>;

// The rules of the one shared connection; it has no state of its own.
class dbusConnManager {
 public:
  // The shared connection, made on first use.
  base::Result<std::shared_ptr<BusConnection>> getConnection() {
    {
      std::shared_lock lock(dbusMu);
      if (dbusC != nullptr) return dbusC;
    }
    std::unique_lock lock(dbusMu);
    if (dbusC != nullptr) return dbusC;
    auto conn = newConnection();
    if (!conn) {
      return base::Fail(base::Wrapf(conn.error(),
                                    "failed to connect to dbus (hint: for rootless containers, "
                                    "maybe you need to install dbus-user-session package, see {})",
                                    kCgroupV2Documentation));
    }
    dbusC = *conn;
    return dbusC;
  }

  // Drops `conn` when it is still the shared one; a connection already replaced is left
  // alone, so callers that failed on the same stale connection close it only once.
  void resetConnection(const std::shared_ptr<BusConnection>& conn) {
    std::shared_ptr<BusConnection> closing;
    {
      std::unique_lock lock(dbusMu);
      if (dbusC == nullptr || dbusC != conn) return;
      closing = std::move(dbusC);
      dbusC = nullptr;
      closing->Close();
    }
  }

  // Runs `op` on the shared connection, again on a new one each time the connection is
  // found closed.
  base::Result<std::string> retryOnDisconnect(const Operation& op) {
    for (;;) {
      auto conn = getConnection();
      if (!conn) return base::Fail(conn.error());
      auto result = op(**conn);
      if (result || !result.error().Is(ErrClosed())) return result;
      resetConnection(*conn);
    }
  }

 private:
  static base::Result<std::shared_ptr<BusConnection>> newConnection() {
    auto conn = BusConnection::Open({});
    if (!conn && ::geteuid() == 0) {
      std::string path;
      {
        std::lock_guard lock(GetSettings().mu);
        path = GetSettings().privateSocket;
      }
      conn = BusConnection::Open({"unix:path=" + path, true});
    }
    return conn;
  }
};

dbusConnManager cm;

}  // namespace

namespace internal {

bool IsSystemdRunDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace internal

bool IsRunningSystemd() {
  std::call_once(isRunningSystemdOnce, [] {
    std::string dir;
    {
      std::lock_guard lock(GetSettings().mu);
      dir = GetSettings().runDir;
    }
    isRunningSystemd = internal::IsSystemdRunDir(dir);
  });
  return isRunningSystemd;
}

base::Result<std::string> SystemState(const base::Context& ctx) {
  auto value = cm.retryOnDisconnect(
      [&](BusConnection& conn) { return conn.ManagerProperty(ctx, "SystemState"); });
  if (!value) return base::Fail(value.error());
  std::string text = std::move(*value);
  auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

base::Result<UnitJob> QueueUnitJob(const base::Context& ctx, const std::string& method,
                                   const std::string& name) {
  BusConnection::Job job;
  auto queued = cm.retryOnDisconnect([&](BusConnection& conn) -> base::Result<std::string> {
    auto q = conn.QueueJob(ctx, method, name);
    if (!q) return base::Fail(q.error());
    job = std::move(*q);
    return job.path;
  });
  if (!queued) return base::Fail(queued.error());
  return UnitJob(std::move(job.path), name, std::move(job.result));
}

base::Result<std::string> UnitJob::Wait() const {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(GetSettings().mu);
    limit = GetSettings().jobWaitLimit;
  }
  auto word = result_->RecvFor(limit);
  if (word) return *word;
  if (result_->Closed()) {
    return base::Fail(
        base::Errorf("wait for job {} of {}: {}", path_, unit_, ErrClosed().Message()));
  }
  return base::Fail(
      base::Errorf("wait for job {} of {}: no result within {} ms", path_, unit_, limit.count()));
}

base::Result<UnitJob> QueueStartUnit(const base::Context& ctx, const std::string& name) {
  return QueueUnitJob(ctx, "StartUnit", name);
}

base::Result<UnitJob> QueueStopUnit(const base::Context& ctx, const std::string& name) {
  return QueueUnitJob(ctx, "StopUnit", name);
}

base::Result<std::string> StartUnit(const base::Context& ctx, const std::string& name) {
  auto job = QueueStartUnit(ctx, name);
  if (!job) return base::Fail(job.error());
  return job->Wait();
}

base::Result<std::string> StopUnit(const base::Context& ctx, const std::string& name) {
  auto job = QueueStopUnit(ctx, name);
  if (!job) return base::Fail(job.error());
  return job->Wait();
}

void SetPrivateSocketPath(std::string path) {
  std::lock_guard lock(GetSettings().mu);
  GetSettings().privateSocket = std::move(path);
}

void SetJobWaitLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(GetSettings().mu);
  GetSettings().jobWaitLimit = limit;
}

void SetSystemdRunDirForTest(std::string path) {
  std::lock_guard lock(GetSettings().mu);
  GetSettings().runDir = std::move(path);
}

}  // namespace morvex::systemdutil
