#include "common/log/rotating_writer.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/fd.h"
#include "base/wraptask.h"
#include "common/pathutil/pathutil.h"

namespace morvex::log {
namespace {

using std::chrono::system_clock;

std::string GlobPattern(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      out += pattern[i + 1] == '%' ? "%" : "*";
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The link's target: relative to the link's directory when the link's path contains the
// file's directory, else the file's own path.
std::string LinkTarget(const std::string& linkName, const std::string& filename) {
  std::string linkDir = pathutil::Dir(linkName);
  std::string baseDir = pathutil::Dir(filename);
  if (linkName.find(baseDir) == std::string::npos) return filename;
  if (linkDir == baseDir) return pathutil::Base(filename);
  std::string prefix = linkDir == "/" ? "/" : linkDir + "/";
  if (filename.starts_with(prefix)) return filename.substr(prefix.size());
  return filename;
}

void Purge(std::string globPattern, system_clock::time_point cutoff) {
  glob_t g{};
  if (::glob(globPattern.c_str(), 0, nullptr, &g) != 0) {
    ::globfree(&g);
    return;
  }
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    std::string_view path = g.gl_pathv[i];
    if (path.ends_with("_lock") || path.ends_with("_symlink")) continue;
    struct stat st {};
    if (::lstat(g.gl_pathv[i], &st) != 0 || S_ISLNK(st.st_mode)) continue;
    auto mtime = system_clock::from_time_t(st.st_mtim.tv_sec) +
                 std::chrono::duration_cast<system_clock::duration>(
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime <= cutoff) ::unlink(g.gl_pathv[i]);
  }
  ::globfree(&g);
}

}  // namespace

base::Result<std::string> ExpandPattern(std::string_view pattern, const struct tm& tm) {
  std::string out;
  char buf[64];
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 >= pattern.size()) {
      return base::Fail(base::Errorf("failed to compile pattern: dangling % at end"));
    }
    char c = pattern[++i];
    const char* fmt = nullptr;
    switch (c) {
      case 'Y':
        fmt = "%Y";
        break;
      case 'y':
        fmt = "%y";
        break;
      case 'm':
        fmt = "%m";
        break;
      case 'd':
        fmt = "%d";
        break;
      case 'e':
        fmt = "%e";
        break;
      case 'H':
        fmt = "%H";
        break;
      case 'M':
        fmt = "%M";
        break;
      case 'S':
        fmt = "%S";
        break;
      case 'j':
        fmt = "%j";
        break;
      case 'F':
        fmt = "%F";
        break;
      case 'T':
        fmt = "%T";
        break;
      case '%':
        out += '%';
        continue;
      default:
        return base::Fail(base::Errorf("failed to compile pattern: unknown conversion %{}", c));
    }
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    out.append(buf, n);
  }
  return out;
}

base::Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(RotatingWriterOptions options) {
  struct tm probe {};
  probe.tm_year = 70;
  probe.tm_mday = 1;
  if (auto ok = ExpandPattern(options.pattern, probe); !ok) return base::Fail(ok.error());
  if (options.rotationTime.count() <= 0) options.rotationTime = std::chrono::hours(24);
  if (!options.clock) options.clock = [] { return system_clock::now(); };
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(options)));
}

std::string RotatingWriter::CurrentFileName() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string RotatingWriter::NameFor(system_clock::time_point now) {
  if (!current_.empty() && now >= periodStart_ && now < periodEnd_) return current_;
  time_t t = system_clock::to_time_t(now);
  struct tm local {};
  ::localtime_r(&t, &local);
  // Periods are counted from local midnight.
  struct tm midnight = local;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  auto dayStart = system_clock::from_time_t(::mktime(&midnight));
  auto period = std::chrono::duration_cast<system_clock::duration>(options_.rotationTime);
  auto start = dayStart + ((now - dayStart) / period) * period;
  struct tm next = midnight;
  next.tm_mday += 1;
  next.tm_isdst = -1;
  auto nextDay = system_clock::from_time_t(::mktime(&next));
  periodStart_ = start;
  periodEnd_ = std::min(start + period, nextDay);
  time_t startT = system_clock::to_time_t(start);
  struct tm startTm {};
  ::localtime_r(&startT, &startTm);
  auto name = ExpandPattern(options_.pattern, startTm);
  return name ? *name : options_.pattern;
}

base::Result<void> RotatingWriter::Rotate(const std::string& filename,
                                          system_clock::time_point now) {
  std::string lockName = filename + "_lock";
  base::UniqueFd lock(
      ::open(lockName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock) return base::Fail(base::Error::FromErrno("failed to create lock file " + lockName));
  // The lock goes away on every path, or every later rotation of the period would fail.
  struct Unlock {
    base::UniqueFd& lock;
    const std::string& name;
    ~Unlock() {
      lock.Reset();
      ::unlink(name.c_str());
    }
  } unlock{lock, lockName};
  if (!options_.linkName.empty()) {
    std::string tmpLink = filename + "_symlink";
    ::unlink(tmpLink.c_str());
    if (::symlink(LinkTarget(options_.linkName, filename).c_str(), tmpLink.c_str()) != 0) {
      return base::Fail(base::Error::FromErrno("failed to create new symlink"));
    }
    if (::rename(tmpLink.c_str(), options_.linkName.c_str()) != 0) {
      base::Error err = base::Error::FromErrno("failed to rename new symlink");
      ::unlink(tmpLink.c_str());
      return base::Fail(err);
    }
  }
  if (options_.maxAge.count() > 0) {
    auto purge = base::StartWithDefaultPanicHandler(
        [glob = GlobPattern(options_.pattern), cutoff = now - options_.maxAge] {
          Purge(glob, cutoff);
        });
    if (!purge) return base::Fail(purge.error());
  }
  return {};
}

base::Result<void> RotatingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  auto now = options_.clock();
  std::string name = NameFor(now);
  if (name != current_ || !file_) {
    (void)pathutil::MakeSurePath(pathutil::Dir(name));
    base::UniqueFd fd(
        ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
      current_.clear();
      return base::Fail(base::Error::FromErrno("failed to open file " + name));
    }
    if (auto rotated = Rotate(name, now); !rotated && !options_.ignoreRotationError) {
      std::string msg = "failed to rotate: " + rotated.error().Message() + "\n";
      (void)base::WriteAll(2, msg);
    }
    file_ = std::move(fd);
    current_ = name;
  }
  return base::WriteAll(file_.Get(), line);
}

}  // namespace morvex::log
