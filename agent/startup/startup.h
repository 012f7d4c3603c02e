// Package startup: the agent's work as the system service. Start runs the start-up
// sequence (lock and pid file, standard streams, configuration, timers, server discovery,
// crash reporting, self-update, channels, heart-beat, key store, commanders, local IPC,
// task fetching, late timers, self-monitor) on a task of its own; Stop reports the stop to
// the server. Depends on the agent's packages and on service/; only the program's entry
// depends on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/startup/subsystems.h"
#include "base/atomicutil.h"
#include "base/context.h"
#include "base/error.h"
#include "common/log/log.h"
#include "service/service.h"

namespace morvex::startup {

// Test seams of the sequence, each defaulting to the real operation.
struct Seams {
  // Every wait of the sequence (the back-off of the server-host wait, the 180 s before the
  // self-monitor).
  std::function<void(std::chrono::seconds)> sleep;
  std::function<base::Result<bool>()> isColdstart;
  std::function<base::Result<bool>(const base::Context&)> isSystemShutdown;
};

// The work the service wrapper runs.
class program : public service::Interface {
 public:
  program(Subsystems subsystems, std::string version, std::string gitHash, Seams seams = {});

  // Starts run on a task of its own and returns at once.
  base::Result<void> Start(service::Service& s) override;
  // Once started: sends the stop event, waiting for it at most 2 seconds. Stops nothing.
  base::Result<void> Stop(service::Service& s) override;

  // The start-up sequence; returns when it is done, or ends the process.
  void run();
  void initConfiguration(const log::FieldLogger& logger);
  void reportAgentStop(const base::Context& ctx);

  // Set once "Started successfully" was printed.
  bool Started() const { return started_->IsSet(); }

 private:
  // Steps 12 to 28, under the sequence's own crash guard.
  void runGuarded();
  void lateStart();

  Subsystems s_;
  std::string version_;
  std::string gitHash_;
  Seams seams_;
  std::shared_ptr<base::AtomicBoolean> started_ = std::make_shared<base::AtomicBoolean>();
};

// The service mode of the root command line: one service action ("stop", "remove",
// "install", "start", or "run": run as the service until SIGTERM or SIGINT) for the
// agent's program, built with DefaultSubsystems and the given version and revision id.
base::Result<void> RunServiceAction(std::string_view action, std::ostream& out,
                                    std::string_view version, std::string_view gitHash);

}  // namespace morvex::startup
