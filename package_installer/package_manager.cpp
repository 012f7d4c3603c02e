#include "package_installer/package_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/spawn.h"
#include "base/zipfile.h"
#include "package_installer/file_utils.h"
#include "package_installer/host_finder.h"
#include "package_installer/http_request.h"
#include "package_installer/log.h"
#include "package_installer/md5.h"
#include "package_installer/os_version.h"
#include "package_installer/pellon_path.h"
#include "package_installer/version_comparator.h"

namespace morvex::installer {
namespace {

using base::Result;

constexpr const char* kQueryPath = "/tarsk/api/v1/repo/query_software?";
constexpr const char* kInstallMarker = "Installation success";
constexpr const char* kUninstallMarker = "Uninstallation success";
constexpr std::size_t kPieceLength = 255;  // a piece of a script's output, at most
// After a script reported success, when the database could not be changed to match.
constexpr const char* kNotRecorded =
    "Installation failed: the package could not be recorded in the local database.";
constexpr const char* kNotUnrecorded =
    "Uninstallation failed: the package record could not be removed from the local database.";

// A line on standard output, and a text as it is.
void PrintLine(const std::string& text) { std::printf("%s\n", text.c_str()); }
void Print(const std::string& text) { std::fputs(text.c_str(), stdout); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// JSON string of text (invalid UTF-8 replaced), or null when it is empty.
std::string JsonText(const std::string& text) {
  if (text.empty()) return "null";
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The archive's file name: the URL after its last "/" (query included).
std::string ArchiveName(const std::string& url) {
  std::size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// The package database and the files SQLite keeps beside it (journal, write-ahead log).
bool IsDatabaseName(const std::string& name) {
  return name == "packageinfo.db" || name.starts_with("packageinfo.db-");
}

// A name the archive may not have: it would be no file of its own in the user data directory,
// or it would overwrite the package database or its journal.
bool IsRefusedArchiveName(const std::string& name) {
  return name.empty() || name == "." || name == ".." || IsDatabaseName(name);
}

// The first entry of the archive that would land on the package database (or a file beside
// it) in the user data directory, or empty when there is none.
Result<std::string> DatabaseEntry(const std::string& archive) {
  auto names = zipfile::EntryNames(archive);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    if (IsDatabaseName(name.substr(0, name.find('/')))) return name;
  }
  return std::string();
}

// The package directory: the archive's name up to its last ".".
std::string PackageDir(const std::string& userData, const std::string& url) {
  std::string name = ArchiveName(url);
  std::size_t dot = name.rfind('.');
  return userData + "/" + (dot == std::string::npos ? name : name.substr(0, dot));
}

std::string UserDataDirectory() {
  std::string path;
  PellonPath::GetDefaultUserDataDirectory(path);
  return path;
}

void PrintRepositoryListing(const std::vector<PackageInfo>& list) {
  PrintLine("package_id\tname\tversion\tarch\tpublisher");
  for (const auto& p : list) {
    PrintLine(p.package_id + "\t" + p.display_name + "\t" + p.display_version + "\t" + p.arch +
              "\t" + p.publisher);
  }
}

// Runs the script and returns whether it ran and printed marker.
bool RunScript(const std::string& script, const char* marker, std::string& output) {
  int started = PackageManager::ExecuteCmd(script, output, PackageManager::kOutputBufferSize);
  return started == 0 && output.find(marker) != std::string::npos;
}

// One word from standard input (blank-delimited, read whole); none at the end of input.
std::optional<std::string> ReadWord() {
  int c = 0;
  do {
    c = std::getchar();
  } while (c != EOF && std::isspace(c));
  if (c == EOF) return std::nullopt;
  std::string word;
  while (c != EOF && !std::isspace(c)) {
    word += static_cast<char>(c);
    c = std::getchar();
  }
  return word;
}

// True when a and b are both 32 hexadecimal digits.
bool IsDigest(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Splits the script's output into pieces (a line end or kPieceLength bytes) and appends them
// while the text stays shorter than the limit; everything after the cut is dropped.
class Capture {
 public:
  Capture(std::string& output, std::size_t limit) : output_(output), limit_(limit) {}

  void Add(const char* data, std::size_t n) {
    if (cut_) return;
    pending_.append(data, n);
    std::size_t start = 0;
    while (!cut_) {
      std::size_t room = std::min(pending_.size() - start, kPieceLength);
      std::size_t nl = pending_.find('\n', start);
      std::size_t len = 0;
      if (nl != std::string::npos && nl - start < room) {
        len = nl - start + 1;
      } else if (room == kPieceLength) {
        len = kPieceLength;
      } else {
        break;  // an incomplete piece: wait for more
      }
      Append(start, len);
      start += len;
    }
    pending_.erase(0, cut_ ? pending_.size() : start);
  }

  // The end of the output: what is left is the last piece.
  void Finish() {
    if (!cut_ && !pending_.empty()) Append(0, pending_.size());
    pending_.clear();
  }

 private:
  void Append(std::size_t start, std::size_t len) {
    if (output_.size() + len >= limit_) {
      cut_ = true;
      return;
    }
    output_.append(pending_, start, len);
  }

  std::string& output_;
  std::size_t limit_;
  std::string pending_;
  bool cut_ = false;
};

}  // namespace

PackageManager::PackageManager() : db_(std::make_unique<DBManager>()) {}

PackageManager::~PackageManager() = default;

std::string PackageManager::GetRequestString(const std::string& name, const std::string& version,
                                             const std::string& arch) {
  return "{\"arch\": " + JsonText(arch) +
         ", \"os\": \"linux\", \"package_name\": " + JsonText(name) +
         ", \"package_version\": " + JsonText(version) + "}";
}

std::vector<PackageInfo> PackageManager::ParseResponseString(const std::string& reply) {
  std::vector<PackageInfo> packages;
  nlohmann::json doc = nlohmann::json::parse(reply, nullptr, false, false);
  if (doc.is_discarded()) {
    Log::Error("invalid json format");
    return packages;
  }
  if (!doc.is_array()) return packages;
  packages.reserve(doc.size());
  auto text = [](const nlohmann::json& item, const char* key) -> std::string {
    if (!item.is_object()) return "";
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : "";
  };
  for (const auto& item : doc) {
    PackageInfo p;
    p.package_id = text(item, "packageId");
    p.display_name = text(item, "name");
    p.display_version = text(item, "version");
    p.publisher = text(item, "publisher");
    p.url = text(item, "url");
    p.md5 = Lower(text(item, "md5"));
    p.arch = text(item, "arch");
    packages.push_back(std::move(p));
  }
  return packages;
}

std::vector<PackageInfo> PackageManager::GetPackageInfo(const std::string& name,
                                                        const std::string& version,
                                                        const std::string& arch) {
  std::string body = GetRequestString(name, version, arch);
  std::string host = HostFinder::getServerHost();
  if (host.empty()) return {};
  std::string url = "https://" + host + kQueryPath;
  std::string reply;
  bool ok = HttpRequest::https_request_post(url, body, reply);
  Log::Info("response:" + reply);
  if (!ok) {
    Log::Error("http request failed, url: " + url + ", response:" + reply);
    return {};
  }
  return ParseResponseString(reply);
}

void PackageManager::List(const std::string& name) {
  Log::Info("Enter list, package_name: " + name);
  auto packages = GetPackageInfo(name, "", "");
  if (packages.empty()) {
    if (name.empty()) {
      Log::Error("There is no package in the software repository.");
      PrintLine("There is no package in the software repository.");
    } else {
      std::string text = "There is no package named " + name + " in the software repository";
      Log::Info(text);
      PrintLine(text);
    }
    return;
  }
  PrintRepositoryListing(packages);
}

namespace {

// The installed records whose name contains name (all when it is empty); with the messages
// of an empty result.
std::vector<PackageInfo> InstalledLike(DBManager& db, const std::string& name) {
  auto records = db.GetPackageInfos(name, false);
  if (records.empty()) {
    std::string text = name.empty() ? "There is no package in the local"
                                    : "There is no package named " + name + " in the local";
    Log::Info(text);
    PrintLine(text);
  }
  return records;
}

// The installed records named exactly name; none for an empty name.
std::vector<PackageInfo> InstalledNamed(DBManager& db, const std::string& name) {
  if (name.empty()) return {};
  return db.GetPackageInfos(name, true);
}

// The newest package of the reply with info's name and architecture above version, if any.
std::optional<PackageInfo> NewerThan(const std::vector<PackageInfo>& reply, const PackageInfo& info,
                                     std::string version) {
  std::optional<PackageInfo> choice;
  for (const auto& p : reply) {
    if (p.display_name == info.display_name && p.arch == info.arch &&
        VersionComparator::CompareVersions(p.display_version, version) > 0) {
      choice = p;
      version = p.display_version;
    }
  }
  return choice;
}

}  // namespace

void PackageManager::Local(const std::string& name) {
  Log::Info("Enter Local, package_name: " + name);
  auto records = InstalledLike(*db_, name);
  if (records.empty()) return;
  PrintLine("package_id\tname\tversion\tarch\tpublisher\tinstall date");
  for (const auto& p : records) {
    PrintLine(p.package_id + "\t" + p.display_name + "\t" + p.display_version + "\t" + p.arch +
              "\t" + p.publisher + "\t" + p.install_date);
  }
}

void PackageManager::Latest(const std::string& name) {
  Log::Info("Enter Latest, package_name: " + name);
  auto records = InstalledLike(*db_, name);
  std::vector<PackageInfo> kept;
  for (auto& record : records) {
    record.newversion = record.display_version;
    auto newer = NewerThan(GetPackageInfo(record.display_name, "", ""), record, record.newversion);
    if (newer) record.newversion = newer->display_version;
    if (record.newversion != record.display_version) kept.push_back(record);
  }
  if (kept.empty()) return;
  PrintLine("name\tversion\tnewversion\tarch\tpublisher");
  for (const auto& p : kept) {
    PrintLine(p.display_name + "\t" + p.display_version + "\t" + p.newversion + "\t" + p.arch +
              "\t" + p.publisher);
  }
}

void PackageManager::Install(const std::string& name, const std::string& version,
                             const std::string& arch) {
  Log::Info("Enter Install, package_name: " + name + ", package_version: " + version +
            ",arch: " + arch);
  if (!version.empty()) {
    // An empty name names no package.
    auto packages = name.empty() ? std::vector<PackageInfo>{} : GetPackageInfo(name, version, arch);
    if (packages.empty()) {
      PrintLine("There is no such package.");
      return;
    }
    CheckInstall(packages.front());
    return;
  }
  auto packages = GetPackageInfo(name, "", "");
  if (packages.empty()) {
    std::string text = "There is no package named " + name + " in the software repository";
    Log::Info(text);
    PrintLine(text);
    return;
  }
  if (InstallLatestVersion(packages, name)) return;
  PrintRepositoryListing(packages);
  const PackageInfo* chosen = nullptr;
  while (chosen == nullptr) {
    PrintLine("Please input the package_id you want to install.");
    std::fflush(stdout);
    auto word = ReadWord();
    if (!word) {
      Log::Info("No package_id given: the end of the input");
      return;
    }
    std::printf("The package_id you input is %s.\n", word->c_str());
    for (const auto& p : packages) {
      if (p.package_id == *word) {
        chosen = &p;
        break;
      }
    }
    if (chosen == nullptr) PrintLine("The package_id you input is not exist.");
  }
  std::printf("The package you want to install is %s.\n", chosen->display_name.c_str());
  CheckInstall(*chosen);
}

bool PackageManager::InstallLatestVersion(const std::vector<PackageInfo>& list,
                                          const std::string& name) {
  auto latest = GetLatestVersion(list, name);
  if (!latest) return false;
  std::printf("The latest version of %s in the software repository is %s\n", name.c_str(),
              latest->display_version.c_str());
  InstallAction(*latest);
  return true;
}

std::optional<PackageInfo> PackageManager::GetLatestVersion(const std::vector<PackageInfo>& list,
                                                            const std::string& name) {
  const std::string arch = OsVersion::Is64BitOS() ? "x64" : "x86";
  std::string best;
  std::optional<PackageInfo> choice;
  for (const auto& p : list) {
    if (p.display_name == name && p.arch == arch &&
        VersionComparator::CompareVersions(p.display_version, best) > 0) {
      choice = p;
      best = p.display_version;
    }
  }
  return choice;
}

void PackageManager::CheckInstall(const PackageInfo& info) {
  auto records = db_->GetPackageInfosById(info.package_id);
  if (records.empty()) {
    InstallAction(info);
    return;
  }
  PrintLine("name\tversion\tpublisher\tinstall data");
  for (const auto& r : records) {
    PrintLine(r.display_name + "\t" + r.display_version + "\t" + r.publisher + "\t" +
              r.install_date);
    Log::Info("This package is already exist, " + r.display_name + ".");
    PrintLine("This package is already exist.");
  }
}

bool PackageManager::InstallAction(const PackageInfo& info) {
  return InstallPackage(info, nullptr);
}

bool PackageManager::InstallPackage(const PackageInfo& info, const std::string* replaces) {
  Log::Info("Enter InstallAction");
  std::string userData = UserDataDirectory();
  Log::Info("userdata_path, " + userData);
  std::string archive = userData + FileUtils::separator() + ArchiveName(info.url);
  Log::Info("Call Download, " + info.url);
  PrintLine("Downloading...");
  if (IsRefusedArchiveName(ArchiveName(info.url))) {
    Log::Error("Download failed, url: " + info.url);
    PrintLine("Download this package failed, please try again later.");
    return false;
  }
  if (!Download(info.url, archive)) {
    PrintLine("Download this package failed, please try again later.");
    return false;
  }
  PrintLine("Check MD5");
  if (!CheckMd5(archive, info.md5)) {
    PrintLine("Check file md5 failed.");
    return false;
  }
  PrintLine("Unzip");
  if (!UnZip(archive, userData)) {
    PrintLine("Unzip this package failed, please try again later.");
    return false;
  }
  PrintLine("Installing...");
  const std::string script = PackageDir(userData, info.url) + "/install.sh";
  ::chmod(script.c_str(), 0744);  // a failure shows when the script is run
  std::string output;
  if (RunScript(script, kInstallMarker, output)) {
    Print(output);
    if (!(replaces != nullptr ? db_->ReplaceRecord(info, *replaces) : db_->ReplaceInto({info}))) {
      Log::Error("Record package failed, package_id: " + info.package_id);
      PrintLine(kNotRecorded);
      return false;
    }
    FileUtils::removeFile(archive.c_str());
    return true;
  }
  Log::Info("Installation failed, " + output + ".");
  Print("Installation failed.\n" + output + "\n");
  return false;
}

void PackageManager::Uninstall(const std::string& name) {
  Log::Info("Enter Uninstall, package_name: " + name);
  auto records = InstalledNamed(*db_, name);
  if (records.empty()) {
    Log::Info("Uninstall failed, no package named " + name);
    Print("There is no package named " + name + " in the local\n");
    return;
  }
  UninstallAction(records.front());
}

void PackageManager::UninstallAction(const PackageInfo& info) {
  std::string script =
      PackageDir(UserDataDirectory(), info.url) + FileUtils::separator() + "uninstall.sh";
  ::chmod(script.c_str(), 0744);  // a failure shows when the script is run
  PrintLine("Uninstalling...");
  std::string output;
  if (RunScript(script, kUninstallMarker, output)) {
    Print(output);
    if (!db_->Delete(info.package_id)) {
      Log::Error("Delete package record failed, package_id: " + info.package_id);
      PrintLine(kNotUnrecorded);
    }
    return;
  }
  Log::Info("Uninstallation failed, " + output + ".");
  Print("Uninstallation failed.\n" + output + "\n");
}

void PackageManager::Update(const std::string& name) {
  Log::Info("Enter Update, package_name: " + name);
  auto records = InstalledNamed(*db_, name);
  if (records.empty()) {
    std::string text = "There is no package named " + name + " in the local";
    Log::Info(text);
    PrintLine(text);
    return;
  }
  const PackageInfo& installed = records.front();
  auto chosen = NewerThan(GetPackageInfo(installed.display_name, "", ""), installed,
                          installed.display_version);
  if (!chosen) {
    Log::Info("The package is latest. There is no need to update, " + name);
    PrintLine("The package is latest. There is no need to update.");
    return;
  }
  std::string text = "The latest version of " + name + " is " + chosen->display_version;
  Log::Info(text);
  PrintLine(text);
  // The new record and the removal of the installed one are one write.
  InstallPackage(*chosen, &installed.package_id);
}

bool PackageManager::Download(const std::string& url, const std::string& path) {
  Log::Info("Enter Download, " + url);
  if (!HttpRequest::download_file(url, path)) {
    Log::Error("Download failed, url: " + url);
    return false;
  }
  return true;
}

bool PackageManager::CheckMd5(const std::string& path, const std::string& md5) {
  std::string digest = md5file(path.c_str());
  return IsDigest(digest) && IsDigest(md5) && Lower(digest) == Lower(md5);
}

bool PackageManager::UnZip(const std::string& archive, const std::string& directory) {
  // The directory is the user data directory, which holds the package database.
  auto r = DatabaseEntry(archive).and_then([&](const std::string& entry) -> base::Result<void> {
    if (!entry.empty()) {
      return base::Fail(base::Error("refusing zip entry \"" + entry +
                                    "\": it would replace the package database"));
    }
    return zipfile::Unzip(archive, directory, false);
  });
  if (!r) {
    Log::Error("UnZip failed, file name: " + archive);
    Log::Error(r.error().Message());
    return false;
  }
  return true;
}

int PackageManager::ExecuteCmd(const std::string& path, std::string& output,
                               std::size_t bufferSize) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Log::Error("pipe failed: " + std::string(std::strerror(errno)));
    return -1;
  }
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  base::SpawnOptions options;
  options.path = path;
  options.stdio[0] = base::SpawnFd::Inherit();
  options.stdio[1] = base::SpawnFd::Of(writeEnd.Get());
  options.stdio[2] = base::SpawnFd::Inherit();
  options.shellOnNoExec = true;
  std::fflush(nullptr);  // what was printed so far comes before what the script prints
  auto child = base::Spawn(options);
  writeEnd.Reset();
  if (!child) {
    Log::Error(child.error().Message());
    return -1;
  }

  Capture capture(output, bufferSize);
  char buf[65536];
  auto take = [&](std::size_t most) {
    ssize_t n = 0;
    do {
      n = ::read(readEnd.Get(), buf, std::min(sizeof buf, most));
    } while (n < 0 && errno == EINTR);
    if (n > 0) capture.Add(buf, static_cast<std::size_t>(n));
    return n;
  };
  pollfd watch[2] = {{readEnd.Get(), POLLIN, 0}, {child->PidFd(), POLLIN, 0}};
  const nfds_t watched = child->PidFd() >= 0 ? 2 : 1;
  while (true) {
    if (::poll(watch, watched, watched == 2 ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (child->TryWait()) {
      // The script has ended: what the pipe holds now is the rest of its output (something
      // it left running may keep the pipe open and write on).
      int left = 0;
      if (::ioctl(readEnd.Get(), FIONREAD, &left) != 0) left = 0;
      while (left > 0) {
        ssize_t n = take(static_cast<std::size_t>(left));
        if (n <= 0) break;
        left -= static_cast<int>(n);
      }
      break;
    }
    if (watch[0].revents != 0 && take(sizeof buf) <= 0) break;  // the end of the output
  }
  capture.Finish();
  readEnd.Reset();
  child->Wait();
  return 0;
}

}  // namespace morvex::installer
