// Prints one line through the SDK's debug printer after changing DEBUG, so a test can see
// which values of DEBUG at start turn the trace on.
#include <cstdlib>

#include "sdk/utils/utils.h"

int main() {
  ::setenv("DEBUG", "sdk", 1);
  morvex::sdk::utils::Debug()("trace {}", "on");
  return 0;
}
