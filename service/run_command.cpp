#include "service/run_command.h"

#include <memory>

#include "base/executil.h"

namespace morvex::service {
namespace {

base::Error Failed(const std::string& command, std::string_view what, const base::Error& cause) {
  return base::Error(fmt::format("{} {}: {}", Quote(command), what, cause.Message()), cause);
}

}  // namespace

std::string Quote(const std::string& command) {
  std::string out = "\"";
  for (unsigned char c : command) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return executil::LookPath(name);
}

CommandResult runCommand(const std::string& command, bool readStdout,
                         const std::vector<std::string>& args) {
  CommandResult result;
  // A bare name is looked up in PATH; a failed look-up comes back from Start.
  executil::Cmd cmd = executil::Command(command, args);
  std::string output;
  if (readStdout) cmd.Stdout = &output;
  if (auto started = cmd.Start(); !started) {
    result.error = Failed(command, "failed", started.error());
    return result;
  }
  auto waited = cmd.Wait();
  result.output = std::move(output);
  if (waited) return result;
  const auto* exit = waited.error().As<executil::ExitError>();
  if (exit == nullptr) {
    result.error = Failed(command, "failed", waited.error());
    return result;
  }
  result.exitStatus = exit->exitCode;
  result.error = base::Error::WithDetail(waited.error().Message(),
                                         std::make_shared<ExitStatusDetail>(exit->exitCode));
  return result;
}

}  // namespace morvex::service
