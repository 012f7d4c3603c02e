#include "daemon/utils/shell.h"

#include "base/context.h"
#include "base/fd.h"
#include "base/utf8.h"

namespace morvex::daemon {

base::Result<ShellOutput> run_shell(const std::string& commandLine, const ShellLimit& limit,
                                    const ChildHook& childHook) {
  const base::Context ctx = base::Context::WithTimeout(limit.timeLimit);
  executil::Cmd cmd = executil::CommandWithContext(ctx, "bash", {"-c", commandLine});
  cmd.Setpgid = limit.killGroup;
  cmd.StopReadingAtExit = true;
  cmd.CaptureLimit = kMaxShellOutput;
  cmd.ChildHook = childHook.fn;
  cmd.ChildHookArg = childHook.arg;
  std::string out;
  std::string err;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  if (auto started = cmd.Start(); !started) return base::Fail(started.error());
  auto waited = cmd.Wait();
  if (!waited && ctx.Err()) return base::Fail(base::Error("timeout"));
  ShellOutput result;
  result.succeeded = waited.has_value();
  result.text = utf8::DecodeLossy(result.succeeded ? out : err);
  return result;
}

std::string which_path(const std::string& name, const ShellLimit& limit) {
  auto run = run_shell("which " + name, limit);
  if (!run || !run->succeeded) return "";
  return std::string(utf8::TrimSpace(run->text));
}

bool probe_passes(const std::vector<std::string_view>& commandLines, const ShellLimit& limit) {
  for (std::string_view line : commandLines) {
    auto run = run_shell(std::string(line), limit);
    if (run && run->succeeded && utf8::TrimSpace(run->text) == "ok") return true;
  }
  return false;
}

bool is_systemd(const ShellLimit& limit) {
  return probe_passes({"[[ `systemctl` =~ -.mount ]] 1>/dev/null 2>&1 && echo ok",
                       "strings /sbin/init | grep -q \"/lib/systemd\" && echo ok"},
                      limit);
}

bool is_upstart(const ShellLimit& limit) {
  return probe_passes({"[[ `/sbin/init --version` =~ upstart ]] 1>/dev/null 2>&1 && echo ok",
                       "strings /sbin/init | grep -q \"upstart\" && echo ok"},
                      limit);
}

bool is_sysvinit(const ShellLimit& limit) {
  return probe_passes(
      {"[[ -f /etc/init.d/cron && ! -h /etc/init.d/cron ]] 1>/dev/null 2>&1 && echo ok",
       "[[ -f /etc/init.d/crond && ! -h /etc/init.d/crond ]] 1>/dev/null 2>&1 && echo ok",
       "strings /sbin/init | grep -q \"sysvinit\"  && echo ok"},
      limit);
}

base::Result<std::string> read_proc_cmdline(uint32_t pid, const std::string& procRoot) {
  auto content = base::ReadFile(procRoot + "/" + std::to_string(pid) + "/cmdline");
  if (!content) return content;
  if (!utf8::IsValid(*content)) {
    return base::Fail(base::Error("stream did not contain valid UTF-8"));
  }
  return content;
}

}  // namespace morvex::daemon
