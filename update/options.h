// The updater's command line: the options it takes, their parser and the usage text.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::update {

struct Options {
  bool GetHelp = false;
  bool GetVersion = false;
  bool GetGitHash = false;
  bool CheckUpdate = false;
  bool ForceUpdate = false;
  std::string ForceUpdateURL;  // empty when not given
  std::string ForceUpdateMD5;
  std::string LocalInstall;
};

// Parses args (args[0], the program's name, is skipped) in the POSIX style: "--name",
// "--name=value" or "--name value"; "-x", grouped switches "-xy", "-u value" or "-uvalue".
// "--" ends the options, and so does the first word that is not one; what follows is not
// read. An unknown option or a value option without its value is an error.
base::Result<Options> parseOptions(const std::vector<std::string>& args);

// The usage text: "Usage: <program> [options]", then the options sorted by long name in
// aligned columns.
std::string UsageText(const std::string& program);

}  // namespace morvex::update
