// Marker flags: files of fixed names in a configuration directory that switch off two
// behaviours of the task engine.

#include "common/flagging/flagging.h"
#include "common/flagging/flagging_internal.h"
#include "common/pathutil/pathutil.h"
#include "common/util/fileutil/fileutil.h"

namespace morvex::flagging {
namespace {

base::AtomicBoolean& NormalizingCRLFDisabled() {
  static base::AtomicBoolean normalizingCRLFDisabled;
  return normalizingCRLFDisabled;
}

base::AtomicBoolean& TaskOutputRingbufferDisabled() {
  static base::AtomicBoolean taskOutputRingbufferDisabled;
  return taskOutputRingbufferDisabled;
}

}  // namespace

base::Result<bool> detectFlagSet(const std::string& flagName, const std::string& fileName,
                                 base::AtomicBoolean& flag) {
  auto crossDir = pathutil::GetCrossVersionConfigPath();
  if (!crossDir) return base::Fail(crossDir.error());
  std::string path = pathutil::Join(*crossDir, fileName);
  if (fileutil::CheckFileIsExist(path)) {
    log::GetLogger().Infof("Detected cross-version flag[{}] {}", flagName, path);
  } else {
    auto dir = pathutil::GetConfigPath();
    if (!dir) return base::Fail(dir.error());
    path = pathutil::Join(*dir, fileName);
    if (!fileutil::CheckFileIsExist(path)) return false;
    log::GetLogger().Infof("Detected flag[{}] of current version {}", flagName, path);
  }
  flag.Set();
  return true;
}

base::Result<bool> DetectNormalizingCRLFDisabled() {
  return detectFlagSet("Disable CRLF-normalization", "disable_normalize_crlf",
                       NormalizingCRLFDisabled());
}

base::Result<bool> DetectTaskOutputRingbufferDisabled() {
  return detectFlagSet("Disable TaskOutput-Ringbuffer", "disable_taskoutput_ringbuffer",
                       TaskOutputRingbufferDisabled());
}

bool IsNormalizingCRLFDisabled() { return NormalizingCRLFDisabled().IsSet(); }
bool IsTaskOutputRingbufferDisabled() { return TaskOutputRingbufferDisabled().IsSet(); }

void ResetMarkerFlagsForTest() {
  NormalizingCRLFDisabled().Clear();
  TaskOutputRingbufferDisabled().Clear();
}

}  // namespace morvex::flagging
