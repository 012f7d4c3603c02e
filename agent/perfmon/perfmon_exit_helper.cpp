// Test helper: acts as the self-monitor at its limit against the test's server, then ends
// as the monitor does. Arguments: the server's host:port, its CA file, "mem" or "cpu", and
// the /proc root for the cpu group.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/perfmon/perfmon.h"
#include "common/clientreport/clientreport.h"
#include "common/util/http_test_support.h"

int main(int argc, char** argv) {
  using namespace morvex;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s host:port ca-file mem|cpu proc-root\n", argv[0]);
    return 2;
  }
  std::ifstream caFile(argv[2]);
  std::stringstream ca;
  ca << caFile.rdbuf();
  util::testsupport::UseTestServer(argv[1], ca.str());
  clientreport::SetSleepForTest([](std::chrono::seconds) {});
  perfmon::internal::Seams seams;
  seams.place.procRoot = argv[4];
  seams.eventsInline = true;
  seams.draw = [] { return 9999; };
  perfmon::internal::ResetForTest(seams);
  const std::string mode = argv[3];
  for (int i = 0; i < 3; ++i) {
    if (mode == "mem") {
      perfmon::checkCpuMemLoad(0, 52428800);
    } else {
      perfmon::checkCpuMemLoad(95.5, 0);
    }
  }
  return 0;  // not reached: the third check ends the process
}
