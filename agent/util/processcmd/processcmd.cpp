#include "agent/util/processcmd/processcmd.h"

#include <chrono>

#include "base/context.h"
#include "base/executil.h"
#include "common/log/log.h"

namespace morvex::processcmd {

const base::Error& ErrStartCommand() {
  static const base::Error err("error occurred starting the command");
  return err;
}

const base::Error& ErrCmdRunTimeout() {
  static const base::Error err("cmd run timeout");
  return err;
}

base::Result<void> ProcessCmd::SyncRunSimple(const std::string& name,
                                             const std::vector<std::string>& args,
                                             int timeoutSecond) {
  const log::FieldLogger& logger = log::GetLogger();
  std::string command = name;
  for (const auto& a : args) command += " " + a;
  logger.WithFields({{"command", command}, {"timeout", timeoutSecond}}).Info("Run command");

  auto ctx = base::Context::WithTimeout(std::chrono::seconds(timeoutSecond));
  executil::Cmd cmd = executil::CommandWithContext(ctx, name, args);
  cmd.Setpgid = true;
  if (auto started = cmd.Start(); !started) {
    logger.WithError(started.error()).Error("Failed to start command");
    return base::Fail(ErrStartCommand());
  }
  auto done = cmd.Wait();
  if (!done && ctx.Err()) {
    logger.Error("Timeout in run command.");
    return base::Fail(ErrCmdRunTimeout());
  }
  return done;
}

}  // namespace morvex::processcmd
