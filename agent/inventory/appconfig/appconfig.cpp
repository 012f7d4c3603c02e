#include "agent/inventory/appconfig/appconfig.h"

#include <mutex>
#include <utility>

#include "base/path.h"

namespace morvex::inventory::appconfig {
namespace {

struct State {
  std::mutex mu;
  std::string dataStorePath = path::Join("/usr/local/share/morvex-pellon", "data");
};

State& S() {
  static State state;
  return state;
}

}  // namespace

std::string DefaultDataStorePath() {
  std::lock_guard lock(S().mu);
  return S().dataStorePath;
}

void SetDefaultDataStorePath(std::string path) {
  std::lock_guard lock(S().mu);
  S().dataStorePath = std::move(path);
}

}  // namespace morvex::inventory::appconfig
