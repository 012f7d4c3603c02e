// The guard daemon's entry and run loop: the command line, the start-up, the wait for the
// stop code and the stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "daemon/service/service.h"

namespace morvex::daemon {

inline constexpr uint64_t kDefaultHeartBeatInterval = 900;

struct InstanceLock {
  base::UniqueFd file;
  bool acquired = false;
};

// Opens (or creates) the lock file and tries flock(LOCK_EX | LOCK_NB) on it; acquired is
// false only when another open file description holds it.
base::Result<InstanceLock> acquire_instance_lock(const std::string& path);

// The directory of the running executable; a fatal error when it cannot be found.
std::string exe_dir();

// The interval from <dir>/extra_conf.json, if it names a valid one.
std::optional<uint64_t> read_heart_beat_interval(const std::string& dir);

// The daemon body; returns after the stop.
void run_daemon(std::shared_ptr<StopChan> receiver, std::shared_ptr<StopChan> sender,
                std::vector<std::string> arguments);

// The program: args as main has them (the program path first); the exit status.
int parse_command_line(const std::vector<std::string>& args);

// Writes message to standard error and ends the process with 101 on the main thread;
// elsewhere it ends the calling thread alone (through the crash guard).
[[noreturn]] void fatal(const std::string& message);

}  // namespace morvex::daemon
