#include <mutex>

#include "common/apiserver/apiserver.h"

namespace morvex::apiserver {
namespace {

// The two special-region hooks. Readers copy a function under the lock, so they see the
// old or the new one, never a torn value.
struct Hooks {
  std::mutex mu;
  CheckQzuRegionFunc checkQzuRegion;
  GetQzuHeaderFunc getQzuHeader;
};

Hooks& State() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

void SetCheckQzuRegionFunc(CheckQzuRegionFunc f) {
  std::lock_guard lock(State().mu);
  State().checkQzuRegion = std::move(f);
}

void SetGetQzuHeadersFunc(GetQzuHeaderFunc f) {
  std::lock_guard lock(State().mu);
  State().getQzuHeader = std::move(f);
}

CheckQzuRegionFunc LoadCheckQzuRegionFunc() {
  std::lock_guard lock(State().mu);
  return State().checkQzuRegion;
}

GetQzuHeaderFunc LoadGetQzuHeadersFunc() {
  std::lock_guard lock(State().mu);
  return State().getQzuHeader;
}

}  // namespace morvex::apiserver
