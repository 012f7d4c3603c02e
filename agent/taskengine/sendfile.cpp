#include "agent/taskengine/sendfile.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/text.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"

namespace morvex::taskengine {
namespace {

using namespace sendfilecode;

const log::FieldLogger& Log() { return log::GetLogger(); }

// The mode text: empty means "0644"; otherwise 3 or 4 octal digits (no sign).
bool ParseMode(const std::string& text, uint32_t* mode) {
  const std::string_view digits = text.empty() ? std::string_view("0644") : std::string_view(text);
  if (digits.size() != 3 && digits.size() != 4) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<uint32_t>(c - '0');
  }
  *mode = value;
  return true;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// The id of a user or group by name: 0 and the id, or the lookup's error text.
template <typename Entry, typename Lookup>
bool LookupId(Lookup lookup, const std::string& name, unsigned* id, std::string* error) {
  Entry entry{};
  Entry* found = nullptr;
  std::vector<char> buffer(16384);
  int rc;
  while ((rc = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 4);
  }
  if (rc != 0) {
    *error = ErrnoText(rc);
    return false;
  }
  if (found == nullptr) {
    *error = "unknown name " + name;
    return false;
  }
  if constexpr (std::is_same_v<Entry, struct passwd>) {
    *id = found->pw_uid;
  } else {
    *id = found->gr_gid;
  }
  return true;
}

// The invalid report's parameter and the record's value for a code.
std::pair<std::string, std::string> InvalidParamAndValue(const models::SendFileTaskInfo& info,
                                                         int code) {
  switch (code) {
    case kNameEmpty:
      return {"FileNameInvalid", info.Name};
    case kFileExists:
      return {"FileExist", info.Name};
    case kContentEmpty:
      return {"EmptyFile", ""};
    case kContentNotBase64:
      return {"InvalidFileContent", ""};
    case kSignatureMismatch:
      return {"InvalidSignature", info.Signature};
    case kInvalidMode:
      return {"InvalidFileMode", info.Mode};
    case kGroupNotFound:
      return {"FileGroupNotExist", info.Group};
    case kOwnerNotFound:
      return {"FileOwnerNotExist", info.Owner};
    default:
      return {"", ""};
  }
}

// Whether the cleaned path names an entry below the cleaned directory: not the directory
// itself, and no ".." that climbs out of it.
bool BelowDirectory(const std::string& dir, const std::string& path) {
  const std::string prefix = dir == "." ? "" : dir == "/" ? "/" : dir + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string_view rest = std::string_view(path).substr(prefix.size());
  return rest != "." && rest != ".." && rest.substr(0, 3) != "../";
}

void Post(const std::string& url, const util::Endpoint& endpoint) {
  Log().Infof("post = {}", url);
  auto reply = util::HttpPostWithTimeout(url, "", "text", endpoint.timeoutSeconds, false);
  if (reply.err) Log().Infof("HttpPost url {} error:{} ", url, reply.err->Message());
}

}  // namespace

int writeFile(const std::string& path, const std::string& bytes, bool overwrite, uint32_t mode) {
  struct stat st {};
  if (!overwrite && ::lstat(path.c_str(), &st) == 0) return kFileExists;
  auto file = base::AtomicFile::Create(path);
  if (!file) {
    Log().Error("WriteFile: ", file.error().Message());
    return kWriteFailed;
  }
  if (auto written = file->Write(bytes); !written) {
    Log().Error("WriteFile: ", written.error().Message());
    return kWriteFailed;
  }
  const mode_t bits = static_cast<mode_t>(mode & 0777);
  if (::fchmod(file->Fd(), bits) != 0) {
    Log().Error(" Chmod faild", ErrnoText(errno));
    return kChmodFailed;
  }
  base::FileMode target{bits, {}};
  if (overwrite) {
    // A replaced file keeps its owner and group; the owner step changes them when asked.
    target.owner = base::ModeOfExisting(path, bits, false).owner;
    if (auto done = file->Commit(target); !done) {
      Log().Error("WriteFile: ", done.error().Message());
      return kWriteFailed;
    }
    return kSuccess;
  }
  if (auto done = file->CommitNew(target); !done) {
    if (done.error().Errno() == EEXIST) return kFileExists;
    Log().Error("WriteFile: ", done.error().Message());
    return kWriteFailed;
  }
  return kSuccess;
}

int changeFileOwner(const std::string& path, const std::string& owner, const std::string& group) {
  if ((owner.empty() && group.empty()) || (owner == "root" && group == "root")) return kSuccess;
  const std::string userName = owner.empty() ? "root" : owner;
  const std::string groupName = group.empty() ? "root" : group;
  unsigned uid = 0, gid = 0;
  std::string error;
  if (!LookupId<struct passwd>(::getpwnam_r, userName, &uid, &error)) {
    Log().Infof("Lookup uid {} error:{} ", userName, error);
    return kOwnerNotFound;
  }
  if (!LookupId<struct group>(::getgrnam_r, groupName, &gid, &error)) {
    Log().Infof("Lookup gid {} error:{} ", groupName, error);
    return kGroupNotFound;
  }
  // Never through a link that appeared at the path after the file was written.
  if (::lchown(path.c_str(), uid, gid) != 0) {
    Log().Infof("Chown file {} error:{} ", path, ErrnoText(errno));
    return kChownFailed;
  }
  return kSuccess;
}

int sendFile(const models::SendFileTaskInfo& info) {
  if (info.Name.empty()) return kNameEmpty;
  if (info.Content.empty()) return kContentEmpty;
  std::string dir = "/root";
  if (!info.Destination.empty()) {
    dir = info.Destination;
    if (auto made = pathutil::MakeSurePath(dir); !made) {
      Log().Error("MkdirAll error: ", made.error().Message());
      return kMkdirFailed;
    }
  }
  const std::string path = pathutil::Clean(dir + "/" + info.Name);
  auto bytes = base::Base64Decode(info.Content);
  if (!bytes) {
    Log().Error("base64 decode error: ", bytes.error().Message());
    return kContentNotBase64;
  }
  if (util::ComputeStrMd5(info.Content) != base::AsciiLower(info.Signature)) {
    return kSignatureMismatch;
  }
  uint32_t mode = 0;
  if (!ParseMode(info.Mode, &mode)) return kInvalidMode;
  if (!BelowDirectory(pathutil::Clean(dir), path)) {
    Log().Errorf("WriteFile: the name {} leaves the directory {}", info.Name, dir);
    return kWriteFailed;
  }
  if (int code = writeFile(path, *bytes, info.Overwrite, mode); code != kSuccess) return code;
  return changeFileOwner(path, info.Owner, info.Group);
}

void doSendFile(const models::SendFileTaskInfo& info) {
  const int code = sendFile(info);
  Log().Info("sendFile ret: ", code);
  if (code > kMkdirFailed) {
    SendFileInvalid(info, code);
  } else {
    SendFileFinished(info, code);
  }
}

void SendFileFinished(const models::SendFileTaskInfo& info, int code) {
  const auto& endpoint = util::endpoints::kFileTaskFinish;
  const std::string query = "?taskId=" + util::QueryEscape(info.TaskID) +
                            "&status=" + (code == kSuccess ? "Success" : "Failed") +
                            "&taskType=sendfile&errorcode=" + std::to_string(code);
  const std::string url = util::ServerURL(endpoint) + query;
  if (code != kSuccess) {
    metrics::GetTaskFailedEvent({"taskid", info.TaskID, "errormsg", query}).ReportEvent();
  }
  Post(url, endpoint);
}

void SendFileInvalid(const models::SendFileTaskInfo& info, int code) {
  const auto& endpoint = util::endpoints::kFileTaskInvalid;
  auto [param, value] = InvalidParamAndValue(info, code);
  metrics::GetTaskFailedEvent({"taskid", info.TaskID, "errormsg", param + " : " + value})
      .ReportEvent();
  const std::string url = util::ServerURL(endpoint) + "?taskId=" + util::QueryEscape(info.TaskID) +
                          "&taskType=sendfile&param=" + util::QueryEscape(param) +
                          "&value=" + util::QueryEscape(value);
  Post(url, endpoint);
}

}  // namespace morvex::taskengine
