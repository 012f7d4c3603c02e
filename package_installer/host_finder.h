#pragma once

#include <string>

namespace morvex::installer {

// Finds the server host: the machine's region id followed by the installer's server
// domain suffix. The region comes from the metadata service, else the region file the
// agent keeps, else the first region of the built-in list whose server host confirms it.
// Each candidate is confirmed by its server host before it is taken, and only a region id
// of [A-Za-z0-9_-]+ is ever put into a host name. A region found is kept for the rest of
// the process; after a miss the next call searches again.
class HostFinder {
 public:
  // getRegionId() + the server domain suffix, or "" when no region is found.
  static std::string getServerHost();
  // The cached region, else the first region the three sources give (then cached), or "".
  // Runs whole under the finder's mutex, probes included.
  static std::string getRegionId();

  // The metadata service's region, untrimmed, when connectionDetect accepts it; else "".
  static std::string getRegionIdInVpc();
  // The region file's content, blanks trimmed, when requestRegionId accepts it; else "".
  static std::string getRegionIdInFile();
  // The first region of the list that requestRegionId accepts, while the stop-polling flag
  // is clear; else "".
  static std::string pollingRegionId();

  // The region's server host answers its connection-detection path with a status below
  // 400.
  static bool connectionDetect(const std::string& regionId);
  // The region's server host answers its region-id path with a body containing regionId.
  static bool requestRegionId(const std::string& regionId);

  // Sets the stop-polling flag and returns it.
  static bool setStopPolling(bool flag);

  // Test seam: forgets the cached region and clears the stop-polling flag.
  static void ResetForTest();
};

}  // namespace morvex::installer
