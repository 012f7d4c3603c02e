#include "common/machineid/machineid.h"

#include "common/instance/fingerprint.h"

namespace morvex::machineid {

const std::vector<std::string>& DefaultFiles() {
  static const std::vector<std::string> files = instance::HardwareSources{}.machineIdFiles;
  return files;
}

base::Result<std::string> machineID(const std::vector<std::string>& files) {
  return instance::MachineIDFrom(files);
}

base::Result<std::string> GetMachineID() { return machineID(DefaultFiles()); }

}  // namespace morvex::machineid
