#include "package_installer/host_finder.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "base/settings.h"
#include "package_installer/file_utils.h"
#include "package_installer/http_request.h"
#include "package_installer/pellon_path.h"

namespace morvex::installer {
namespace {

struct State {
  std::mutex mutex;
  std::string regionId;  // guarded by mutex
  std::atomic<bool> stopPolling{false};
};

State& Finder() {
  static State state;
  return state;
}

std::string TrimBlanks(const std::string& text) {
  constexpr std::string_view kBlanks = " \n\r\t";
  std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// GETs path from the region's server host; a region id that cannot be part of a host name
// fails without a request.
bool GetFromRegion(const std::string& regionId, const char* path, std::string& body) {
  if (!settings::IsValidRegionId(regionId)) return false;
  std::string url =
      "https://" + regionId + settings::Value(settings::kInstallerDomainSuffix) + path;
  return HttpRequest::https_request_get(url, body);
}

}  // namespace

std::string HostFinder::getServerHost() {
  std::string regionId = getRegionId();
  if (regionId.empty()) return "";
  return regionId + settings::Value(settings::kInstallerDomainSuffix);
}

std::string HostFinder::getRegionId() {
  State& state = Finder();
  MutexLockerHelper lock(&state.mutex);
  if (!state.regionId.empty()) return state.regionId;
  for (auto source : {getRegionIdInVpc, getRegionIdInFile, pollingRegionId}) {
    std::string regionId = source();
    if (!regionId.empty()) {
      state.regionId = regionId;
      return regionId;
    }
  }
  return "";
}

std::string HostFinder::getRegionIdInVpc() {
  std::string regionId;
  if (!HttpRequest::http_request_get(settings::MetadataURL("/latest/meta-data/region-id"),
                                     regionId)) {
    return "";
  }
  return connectionDetect(regionId) ? regionId : "";
}

std::string HostFinder::getRegionIdInFile() {
  const std::string path = PellonPath().GetCurrDir() + "/" + ".." + "/" + "region-id";
  if (!FileUtils::fileExists(path.c_str())) return "";
  std::string content;
  FileUtils::readFile(path.c_str(), content);
  std::string regionId = TrimBlanks(content);
  return requestRegionId(regionId) ? regionId : "";
}

std::string HostFinder::pollingRegionId() {
  for (const std::string& regionId : settings::ListValue(settings::kInstallerRegionIds)) {
    if (Finder().stopPolling) break;
    if (requestRegionId(regionId)) return regionId;
  }
  return "";
}

bool HostFinder::connectionDetect(const std::string& regionId) {
  std::string body;
  return GetFromRegion(regionId, "/tarsk/api/connection_detect", body);
}

bool HostFinder::requestRegionId(const std::string& regionId) {
  std::string body;
  return GetFromRegion(regionId, "/tarsk/api/classic/region-id", body) &&
         body.find(regionId) != std::string::npos;
}

bool HostFinder::setStopPolling(bool flag) {
  Finder().stopPolling = flag;
  return flag;
}

void HostFinder::ResetForTest() {
  State& state = Finder();
  MutexLockerHelper lock(&state.mutex);
  state.regionId.clear();
  state.stopPolling = false;
}

}  // namespace morvex::installer
