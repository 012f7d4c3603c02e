#include "common/apiserver/internal.h"
#include "common/apiserver/providers.h"
#include "common/pathutil/pathutil.h"

namespace morvex::apiserver {
namespace {

base::Result<std::string> SharedFile(const char* name) {
  auto dir = internal::SharedDir();
  if (!dir) return base::Fail(dir.error());
  return pathutil::Join(*dir, name);
}

std::string Trim(std::string s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::string RegionIdFileProvider::ReadRegionIdFile() {
  auto path = SharedFile(kRegionIdFileName);
  if (!path) return "";
  auto fd = internal::OpenRead(*path);
  if (!fd) return "";
  auto text = internal::ReadAll(fd->Get(), *path);
  if (!text) return "";
  return Trim(Trim(std::move(*text), "\r\t\n"), " \t\n\v\f\r");
}

base::Result<std::string> RegionIdFileProvider::RegionId(const log::FieldLogger&) {
  std::string regionId = ReadRegionIdFile();
  if (regionId.empty()) return base::Fail(requester::ErrNotProvided());
  return regionId;
}

void RegionIdFileProvider::SaveRegionId(const log::FieldLogger& logger,
                                        const std::string& regionId) {
  auto path = SharedFile(kRegionIdFileName);
  base::Result<void> saved = path ? internal::ReplaceFile(*path, regionId, kRegionIdFileMode)
                                  : base::Result<void>(base::Fail(path.error()));
  if (!saved) {
    logger.WithError(saved.error()).Warn("Failed to save detected region ID into cache file");
    return;
  }
  logger.Info("Saved detected region ID into cache file");
}

base::Result<std::string> CachedCAFileProvider::CACertificate(const log::FieldLogger&, bool) {
  auto path = SharedFile(kCachedCAFileName);
  if (!path) return base::Fail(path.error());
  auto fd = internal::OpenRead(*path);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "failed to open cached CA certificate file"));
  auto pem = internal::ReadAll(fd->Get(), *path);
  if (!pem) {
    return base::Fail(
        base::Wrapf(pem.error(), "failed to read cached CA certificate file {}", *path));
  }
  return pem;
}

void CachedCAFileProvider::SaveCACertificate(const log::FieldLogger& logger,
                                             const std::string& pemCerts) {
  auto path = SharedFile(kCachedCAFileName);
  if (!path) {
    logger.WithError(path.error()).Error("Failed to resolve root CA certificate cache path");
    return;
  }
  if (auto saved = internal::ReplaceFile(*path, pemCerts, kCachedCAFileMode); !saved) {
    logger.WithError(saved.error()).Error("Failed save root CA certificate to file cache");
  }
}

base::Result<std::string> InherentCAFileProvider::CACertificate(const log::FieldLogger&, bool) {
  auto dir = pathutil::GetCurrentPath();
  if (!dir) return base::Fail(dir.error());
  std::string path = pathutil::Join(*dir, "config", kInherentCAFileName);
  auto fd = internal::OpenRead(path);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "failed to open bundled CA certificate file"));
  auto pem = internal::ReadAll(fd->Get(), path);
  if (!pem) {
    return base::Fail(
        base::Wrapf(pem.error(), "failed to read bundled CA certificate file {}", path));
  }
  return pem;
}

}  // namespace morvex::apiserver
