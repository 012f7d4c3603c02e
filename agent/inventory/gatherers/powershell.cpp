#include "agent/inventory/gatherers/powershell.h"

#include "common/util/stringutil/stringutil.h"

namespace morvex::inventory::gatherers::powershell {

base::Result<void> SystemExecutor(const std::string& name, const std::vector<std::string>&,
                                  std::string&) {
  return base::Fail(base::Errorf("exec: \"{}\": not available on this system", name));
}

base::Result<std::string> executePowershellCommands(const Executor& run, const std::string& script,
                                                    const std::string& argText, const RunLog& how) {
  const log::Logger& logger = log::GetLogger();
  std::string output;
  auto r = run(std::string(kPowershell), {script + " " + argText}, output);
  if (!r) {
    if (logger.Enabled(how.level)) {
      logger.Log(how.level, fmt::format(fmt::runtime(how.failText), log::Shorten(script), argText,
                                        r.error().Message()));
    }
    logger.Debug(log::Shorten(output));
    return base::Fail(base::Errorf("Command failed with error: {}", log::Shorten(output)));
  }
  return output;
}

base::Result<Output> RunScript(const Executor& run, const std::string& script,
                               std::string_view beforeCleanupText, const RunLog& how,
                               std::string_view startMarker, std::string_view endMarker) {
  const log::Logger& logger = log::GetLogger();
  logger.Debugf("Executing command: {}", log::Shorten(script));
  auto output = executePowershellCommands(run, script, "", how);
  if (!output) {
    logger.Errorf("Error executing command - {}", output.error().Message());
    return base::Fail(output.error());
  }
  logger.Debugf("{}{}", beforeCleanupText, log::Shorten(*output));
  Output out;
  out.replaced = stringutil::ReplaceMarkedFields(stringutil::CleanupNewLines(*output), startMarker,
                                                 endMarker, stringutil::CleanupJSONField, out.text);
  return out;
}

std::string Quote(std::string_view text) {
  // PowerShell also ends a literal at the typographic single quotes U+2018 to U+201B
  // (E2 80 98 to E2 80 9B); each quote of any kind is doubled.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

}  // namespace morvex::inventory::gatherers::powershell
