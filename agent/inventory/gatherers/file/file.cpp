#include "agent/inventory/gatherers/file/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/fd.h"
#include "base/path.h"
#include "common/log/log.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/strictjson/strictjson.h"
#include "common/util/timetool/timetool.h"

namespace morvex::inventory::gatherers::file {
namespace {

struct filterObj {
  std::string Path;
  std::vector<std::string> Pattern;
  bool Recursive = false;
  std::optional<int64_t> DirScanLimit;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("Path", &filterObj::Path),
                           jsonutil::Field("Pattern", &filterObj::Pattern),
                           jsonutil::Field("Recursive", &filterObj::Recursive),
                           jsonutil::Field("DirScanLimit", &filterObj::DirScanLimit));
  }
};

std::string ReplaceBackslashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

base::Result<bool> RealExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::Error::FromErrno("stat " + path));
}

// True when the entry is a directory, not following a link; none when it can't be told.
std::optional<bool> EntryIsDir(int dirFd, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

base::Result<std::vector<DirEntry>> RealReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno("open " + dir));
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      // An entry that went away meanwhile is left out.
      if (auto isDir = EntryIsDir(::dirfd(d), e)) entries.push_back({std::string(name), *isDir});
    }
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::Fail(base::Error::FromErrno(readErr, "read " + dir));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<base::Error> RealWalk(const std::string& root, const WalkFunc& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    return fn(root, false, base::Error::FromErrno("lstat " + root));
  }
  if (!S_ISDIR(st.st_mode)) return fn(root, false, std::nullopt);
  // Depth first, each directory's entries in name order, without recursion.
  struct Level {
    std::string dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  // dir is what fn sees; children are joined to its clean form.
  auto enter = [&](const std::string& dir) -> std::optional<base::Error> {
    auto entries = RealReadDir(dir);
    if (!entries) return fn(dir, true, entries.error());
    if (auto stop = fn(dir, true, std::nullopt)) return stop;
    stack.push_back({stack.empty() ? path::Clean(dir) : dir, std::move(*entries), 0});
    return std::nullopt;
  };
  if (auto stop = enter(root)) return stop;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = top.entries[top.next++];
    std::string child = top.dir == "/" ? "/" + e.name : top.dir + "/" + e.name;
    if (e.isDir) {
      if (auto stop = enter(child)) return stop;  // may reallocate: top is not used after
    } else if (auto stop = fn(child, false, std::nullopt)) {
      return stop;
    }
  }
  return std::nullopt;
}

base::Result<model::FileData> RealMetadata(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path));
  model::FileData d;
  d.Name = path::Base(path);
  d.InstalledDir = path::Dir(path);
  d.Size = std::to_string(static_cast<int64_t>(st.st_size));
  d.ModificationTime = LocalRfc3339(static_cast<int64_t>(st.st_mtime));
  return d;
}

Ops RealOps() {
  Ops ops;
  ops.exists = RealExists;
  ops.readDir = RealReadDir;
  ops.walk = RealWalk;
  ops.listFiles = getFiles;
  ops.expandPath = expand;
  ops.metadata = RealMetadata;
  return ops;
}

std::mutex opsMu;
Ops& OpsSlot() {
  static Ops ops = RealOps();
  return ops;
}

// A pattern of the package's syntax as an fnmatch pattern with the same meaning, or none
// when it is malformed. Inside a set every character is escaped, so fnmatch reads neither
// "!" nor "[:class:]" specially; "^" becomes fnmatch's "!".
std::optional<std::string> ToFnmatch(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  std::size_t i = 0;
  auto setChar = [&]() -> bool {  // one possibly escaped character of a set
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\' && ++i >= p.size()) return false;
    out += '\\';
    out += p[i++];
    return true;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      out += '\\';
      out += p[i + 1];
      i += 2;
    } else if (c == '[') {
      out += '[';
      ++i;
      if (i < p.size() && p[i] == '^') {
        out += '!';
        ++i;
      }
      for (int ranges = 0;; ++ranges) {
        if (i < p.size() && p[i] == ']' && ranges > 0) {
          out += ']';
          ++i;
          break;
        }
        if (!setChar()) return std::nullopt;
        if (i < p.size() && p[i] == '-') {
          out += '-';
          ++i;
          if (!setChar()) return std::nullopt;
        }
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string Joined(const std::string& dir, const std::string& name) {
  return path::Join(dir, name);
}

}  // namespace

const base::Error& FileCountLimitError() {
  static const base::Error err("File Count Limit Exceeded");
  return err;
}

const base::Error& DirScanLimitError() {
  static const base::Error err("Directory Scan Limit Exceeded");
  return err;
}

Ops CurrentOps() {
  std::lock_guard lock(opsMu);
  return OpsSlot();
}

void SetOps(Ops ops) {
  Ops real = RealOps();
  if (!ops.exists) ops.exists = real.exists;
  if (!ops.readDir) ops.readDir = real.readDir;
  if (!ops.walk) ops.walk = real.walk;
  if (!ops.listFiles) ops.listFiles = real.listFiles;
  if (!ops.expandPath) ops.expandPath = real.expandPath;
  if (!ops.metadata) ops.metadata = real.metadata;
  std::lock_guard lock(opsMu);
  OpsSlot() = std::move(ops);
}

std::string T::Name() const { return std::string(model::kFile); }

RunResult T::Run(const model::Config& config) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("run file gatherer begin");
  std::string captureTime = timetool::UtcNowStr();
  // The path expander is bound afresh for every collection.
  {
    std::lock_guard lock(opsMu);
    OpsSlot().expandPath = expand;
  }
  Collected c = getAllMeta(config);
  if (c.err) {
    logger.WithError(*c.err).Debugf("collected {} file data", c.records ? c.records->size() : 0);
  } else {
    logger.Debugf("collected {} file data", c.records ? c.records->size() : 0);
  }
  std::size_t count = c.records ? c.records->size() : 0;
  jsonutil::Value content = c.records ? jsonutil::ToValue(*c.records) : jsonutil::Value::Null();
  logger.Infof("run file gatherer end, got {} files", count);
  return OneItem(model::NewItem(model::kFile, std::move(content), captureTime), std::move(c.err));
}

std::string expand(const std::string& path,
                   const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '$' || i + 1 >= path.size()) {
      out += path[i++];
      continue;
    }
    std::size_t start = i + 1;
    std::string name;
    std::size_t next = start;
    if (path[start] == '{') {
      std::size_t close = path.find('}', start + 1);
      if (close == std::string::npos) {  // no name: the text stays
        out += path[i++];
        continue;
      }
      name = path.substr(start + 1, close - start - 1);
      next = close + 1;
    } else {
      while (next < path.size() && IsNameChar(path[next])) ++next;
      name = path.substr(start, next - start);
      if (name.empty()) {
        out += path[i++];
        continue;
      }
    }
    if (auto value = lookup(name)) out += *value;
    i = next;
  }
  return out;
}

bool fileMatchesAnyPattern(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& pattern : patterns) {
    auto translated = ToFnmatch(pattern);
    if (!translated) {
      log::GetLogger().Errorf("syntax error in pattern {}", pattern);
      continue;
    }
    if (::fnmatch(translated->c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

std::optional<base::Error> getFiles(const std::string& path,
                                    const std::vector<std::string>& patterns, bool recursive,
                                    int64_t fileLimit, int64_t dirLimit,
                                    std::vector<std::string>& found) {
  const log::Logger& logger = log::GetLogger();
  const Ops ops = CurrentOps();
  auto there = ops.exists(path);
  if (!there) {
    logger.Error(there.error().Message());
    return there.error();
  }
  if (!*there) {
    logger.Errorf("Path {} does not exist!", path);
    return std::nullopt;
  }
  int64_t dirs = 0;
  int64_t matched = 0;
  auto overFileLimit = [&]() -> std::optional<base::Error> {
    if (matched <= fileLimit) return std::nullopt;
    logger.Errorf("Found more than limit of {} files", kFileLimit);
    return FileCountLimitError();
  };
  std::optional<base::Error> err;
  if (!recursive) {
    auto entries = ops.readDir(path);
    if (!entries) {
      logger.Error(entries.error().Message());
      return entries.error();
    }
    ++dirs;
    for (const auto& e : *entries) {
      if (e.isDir || !fileMatchesAnyPattern(patterns, e.name)) continue;
      found.push_back(Joined(path, e.name));
      ++matched;
      if ((err = overFileLimit())) break;
    }
  } else {
    err = ops.walk(
        path,
        [&](const std::string& p, bool isDir,
            const std::optional<base::Error>& walkErr) -> std::optional<base::Error> {
          if (walkErr) {
            logger.Error(walkErr->Message());
            return std::nullopt;
          }
          if (isDir) {
            if (++dirs > dirLimit) {
              logger.Error("Scanned maximum allowed directories. Returning collected files");
              return DirScanLimitError();
            }
            return std::nullopt;
          }
          if (!fileMatchesAnyPattern(patterns, path::Base(p))) return std::nullopt;
          found.push_back(p);
          ++matched;
          return overFileLimit();
        });
  }
  logger.Debugf("DirScanned {}", dirs);
  return err;
}

Collected getAllMeta(const model::Config& config) {
  const log::Logger& logger = log::GetLogger();
  const Ops ops = CurrentOps();
  std::vector<filterObj> filters;
  if (auto r = strictjson::Unmarshal(ReplaceBackslashes(config.Filters), filters); !r) {
    logger.Error(r.error().Message());
    return {std::nullopt, r.error()};
  }
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = ::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const auto& f : filters) {
    std::string dir = ops.expandPath(f.Path, lookup);
    int64_t dirLimit = f.DirScanLimit.value_or(kDefaultDirScanLimit);
    logger.Debugf("Dir Scan Limit {}", dirLimit);
    std::vector<std::string> found;
    auto err = ops.listFiles(dir, f.Pattern, f.Recursive,
                             static_cast<int64_t>(kFileLimit) - static_cast<int64_t>(paths.size()),
                             dirLimit, found);
    if (err) {
      logger.Error(err->Message());
      if (err->Is(FileCountLimitError()) || err->Is(DirScanLimitError())) {
        return {std::nullopt, err};
      }
    }
    for (auto& p : found) {
      if (seen.insert(p).second) paths.push_back(std::move(p));
    }
  }
  Collected c;
  if (!paths.empty()) {
    std::vector<model::FileData> records;
    for (const auto& p : paths) {
      auto d = ops.metadata(p);
      if (!d) {
        logger.Error(d.error().Message());
        continue;
      }
      records.push_back(std::move(*d));
    }
    c.records = std::move(records);
  }
  logger.Debugf("Collected Files {}", c.records ? c.records->size() : 0);
  return c;
}

std::string LocalRfc3339(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  int hours = static_cast<int>((offset / 3600) % 100);
  int minutes = static_cast<int>((offset / 60) % 60);
  char zone[8] = {sign,
                  static_cast<char>('0' + hours / 10),
                  static_cast<char>('0' + hours % 10),
                  ':',
                  static_cast<char>('0' + minutes / 10),
                  static_cast<char>('0' + minutes % 10),
                  '\0',
                  '\0'};
  return out + zone;
}

}  // namespace morvex::inventory::gatherers::file
