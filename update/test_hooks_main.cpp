// The updater with its test hooks set from the environment, for the end-to-end tests only:
// UPDATER_TEST_LOCK_PAUSE_MS (a pause between opening the lock file and locking it) and
// UPDATER_TEST_IDLE_LIMIT_MS (the download's idle limit).
#include <chrono>
#include <cstdlib>
#include <string>

#include "update/lock.h"
#include "update/updater.h"

namespace {

long Millis(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (long pause = Millis("UPDATER_TEST_LOCK_PAUSE_MS"); pause > 0) {
    morvex::update::SetLockPauseForTest(std::chrono::milliseconds(pause));
  }
  if (long idle = Millis("UPDATER_TEST_IDLE_LIMIT_MS"); idle > 0) {
    morvex::update::SetDownloadIdleLimitForTest(std::chrono::milliseconds(idle));
  }
  return morvex::update::Main(argc, argv);
}
