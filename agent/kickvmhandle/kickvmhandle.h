// Package kickvmhandle: turns one kick command line from the server into an action of the
// agent. ParseOption builds a handle for the line's type word; the dispatcher asks it
// whether it knows its action (CheckAction) and runs it (DoAction) on a task of its own.
// Most actions make the task engine fetch the announced work; others stop, remove, update,
// roll back or upgrade the agent, stop a session, refresh the network check or store the
// special-region code. Every effect outside the package goes through Hooks, so the
// dispatcher and its tests can replace them. Depends on base, common/log, cli, the
// process runner, checknet, qzuwrite and the self-update; never on the channels.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/checknet/checknet.h"
#include "base/error.h"
#include "common/log/log.h"

namespace morvex::kickvmhandle {

class KickHandle {
 public:
  virtual ~KickHandle() = default;
  virtual bool CheckAction() const = 0;
  virtual base::Result<void> DoAction() = 0;
};

using handleFunc = std::function<base::Result<void>(const std::vector<std::string>& params)>;
using Route = std::vector<std::pair<std::string_view, handleFunc>>;

// The common part of the five handles with an action word.
class ActionHandle : public KickHandle {
 public:
  ActionHandle(const Route& route, std::string action, std::vector<std::string> params)
      : route_(route), action(std::move(action)), params(std::move(params)) {}
  // True when the action word is a key of the route table (exact match).
  bool CheckAction() const override;
  // "no action found" for an unknown action, else the handler's result.
  base::Result<void> DoAction() override;

 private:
  const Route& route_;

 public:
  const std::string action;
  const std::vector<std::string> params;
};

class AgentHandle final : public ActionHandle {
 public:
  AgentHandle(std::string action, std::vector<std::string> params);
};
class TaskHandle final : public ActionHandle {
 public:
  TaskHandle(std::string action, std::vector<std::string> params);
};
class SessionHandle final : public ActionHandle {
 public:
  SessionHandle(std::string action, std::vector<std::string> params);
};
class FileHandle final : public ActionHandle {
 public:
  FileHandle(std::string action, std::vector<std::string> params);
};
class StatusHandle final : public ActionHandle {
 public:
  StatusHandle(std::string action, std::vector<std::string> params);
};

// Stores the special-region secret code.
class VerifyHandle final : public KickHandle {
 public:
  explicit VerifyHandle(std::string code) : code(std::move(code)) {}
  bool CheckAction() const override { return true; }
  base::Result<void> DoAction() override;
  const std::string code;
};

class HealthCheckHandle final : public KickHandle {
 public:
  bool CheckAction() const override { return true; }
  base::Result<void> DoAction() override { return {}; }
};

// Splits the line on single blanks (word 0 is not examined) and builds the handle of the
// type word; none for a line it cannot use.
std::unique_ptr<KickHandle> ParseOption(std::string_view line);

// "Invalid parameters for `kick_vm status network` action".
const base::Error& ErrStatusNetworkInvalidParameters();

// The self-update controls the kicks use.
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  // Set while the agent hands itself over to the updater: every kick is refused.
  virtual bool CriticalActionRunning() = 0;
  // Hands the version's directory of the installation to the updater program, whatever
  // the update switch says.
  virtual base::Result<void> updateWithLocalDir(const std::string& version,
                                                const std::string& reason) = 0;
  // The same, refused when updating is switched off.
  virtual base::Result<void> UpgradeWithLocalDir(const std::string& version,
                                                 const std::string& reason) = 0;
  // Whether err is the refusal "Updating is disabled".
  virtual bool IsErrUpdateIsDisabled(const base::Error& err) = 0;
  // Makes the periodic update check run at once, when it exists.
  virtual void TriggerUpdateCheck() = 0;
};

// The running sessions, by channel id.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual bool ContainsTask(const std::string& channelId) = 0;
  // Asks the session to stop; nothing when there is none.
  virtual void StopTask(const std::string& channelId) = 0;
};

// Everything the actions do outside this package.
struct Hooks {
  // The task engine's fetch (fromKick, task id, task type).
  std::function<void(bool, const std::string&, int)> fetch;
  // The process runner's simple run: a program found on PATH (or a path), its arguments,
  // a time limit in seconds.
  std::function<base::Result<void>(const std::string&, const std::vector<std::string>&, int)> run;
  // Stores a special-region token (qzuwrite::SetQzuToken).
  std::function<void(const log::FieldLogger&, const std::string&, const std::string&)> setQzuToken;
  // The network check (checknet::RequestNetcheck, invokeCollection), and where the
  // declared category goes.
  std::function<void(const std::string&)> requestNetcheck;
  std::function<void(const std::string&)> setNetworkCategory;
  std::function<checknet::InvokeResult(const log::FieldLogger&, const std::string&)>
      invokeCollection;
  // The agent's own version text.
  std::function<std::string()> currentVersion;
  // Runs f on a task of its own.
  std::function<void(std::function<void()>)> go;
  std::shared_ptr<UpdateControl> update;
  std::shared_ptr<SessionRegistry> sessions;
};

// The real effects: the task engine's fetch and session registry, the agent's self-update.
Hooks DefaultHooks();
// The effects in use; set before the channels start.
Hooks GetHooks();
void SetHooks(Hooks hooks);

// Compares a kick's version with the agent's: both must be four all-digit parts ("new
// version format invalid", "current version format invalid") with the first two equal
// ("main fields not match"); then -1, 0 or 1.
base::Result<int> compareWithCurrentVersion(std::string_view newVersion,
                                            std::string_view currentVersion);

}  // namespace morvex::kickvmhandle
