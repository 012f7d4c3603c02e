// Package systemdutil: whether the machine runs systemd, systemd's overall system state,
// and starting and stopping units, spoken to systemd's manager over D-Bus (never through
// systemctl). One bus connection is shared by the whole process and made again when it is
// found closed. Depends on base only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace morvex::systemdutil {

// Carried by the error of a call that the peer answered with a D-Bus error; the error's
// message is the peer's message (else the name).
struct DbusErrorDetail : base::ErrorDetail {
  explicit DbusErrorDetail(std::string errorName) : name(std::move(errorName)) {}
  std::string name;  // for instance "org.freedesktop.systemd1.NoSuchUnit"
};

// True when "/run/systemd/system" is a directory, judged without following a symbolic link
// at that path (a link, a missing path or any error: false). Decided on the first call and
// remembered for the life of the process.
bool IsRunningSystemd();

// The manager's "SystemState" property, without enclosing double quotes (for instance
// running or stopping). The context bounds the call.
base::Result<std::string> SystemState(const base::Context& ctx);

// A job systemd has queued for a unit.
class UnitJob {
 public:
  // Waits for the job's end, at most the job wait limit, and returns systemd's result word
  // for it (for instance done or failed; a word other than done is no error).
  base::Result<std::string> Wait() const;

 private:
  friend base::Result<UnitJob> QueueUnitJob(const base::Context&, const std::string&,
                                            const std::string&);
  UnitJob(std::string path, std::string unit, std::shared_ptr<base::Chan<std::string>> result)
      : path_(std::move(path)), unit_(std::move(unit)), result_(std::move(result)) {}
  std::string path_;
  std::string unit_;
  std::shared_ptr<base::Chan<std::string>> result_;
};

// Queue a start or stop job for the unit in mode "replace"; the context bounds the method
// call. The job's end is awaited with UnitJob::Wait, by whoever can wait.
base::Result<UnitJob> QueueStartUnit(const base::Context& ctx, const std::string& name);
base::Result<UnitJob> QueueStopUnit(const base::Context& ctx, const std::string& name);

// Queue the job and wait for its end: the two steps above in one call.
base::Result<std::string> StartUnit(const base::Context& ctx, const std::string& name);
base::Result<std::string> StopUnit(const base::Context& ctx, const std::string& name);

// Settings, each defaulting to the real value.
// The socket of systemd's private bus, tried when the system bus cannot be reached and the
// process runs as root (default "/run/systemd/private").
void SetPrivateSocketPath(std::string path);
// How long StartUnit and StopUnit wait for the job's end after systemd queued it.
inline constexpr std::chrono::milliseconds kDefaultJobWaitLimit = std::chrono::minutes(3);
void SetJobWaitLimit(std::chrono::milliseconds limit);
// The directory whose presence tells that systemd runs (default "/run/systemd/system");
// takes effect only before the first IsRunningSystemd.
void SetSystemdRunDirForTest(std::string path);

namespace internal {
// The uncached test of IsRunningSystemd on `path`.
bool IsSystemdRunDir(const std::string& path);
}  // namespace internal

}  // namespace morvex::systemdutil
