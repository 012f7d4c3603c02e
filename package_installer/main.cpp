// morvex_installer: the package installer. It sets its log up in the log directory beside
// the executable and ends.
#include "base/curl.h"
#include "package_installer/log.h"
#include "package_installer/pellon_path.h"

int main() {
  using morvex::installer::Log;
  using morvex::installer::PellonPath;
  morvex::curl::InitCurlOnce();
  PellonPath path;
  Log::get().Initialise(path.GetLogPath() + Log::separator() + "morvex_installer.log", 30);
  return 0;
}
