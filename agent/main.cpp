#include "agent/log/log.h"

int main() {
  morvex::log::InitLog("morvex_pellon_main.log", "", false);
  morvex::log::GetLogger().Info("morvex-service started");
  return 0;
}
