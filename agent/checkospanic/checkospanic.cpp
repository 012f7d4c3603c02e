#include "agent/checkospanic/checkospanic.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/base64.h"
#include "base/fd.h"
#include "base/text.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/util/fileutil/fileutil.h"
#include "common/util/timetool/timetool.h"

namespace morvex::checkospanic {
namespace {

constexpr int64_t kAgeLimitSeconds = 24 * 60 * 60;
constexpr std::size_t kKdumpConfLimit = 1 << 20;

struct Patterns {
  RE2 vmcorePath{R"(^(?:[\w.-]+)-(\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2})$)"};
  RE2 panicInfo{
      R"((?:\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4})?(?:\[\s*\d+\.\d+\])?\s*([^\n]+))"};
  RE2 rip{R"(RIP.*?([\w-.]+\+0x\w+)/0x)"};
  RE2 callTrace{R"((\[[\d. ]+]\s+)*(<\w+> )*(\[(<\w+>)?] )?(\? )?([\w-.]+\+0x\w+)/0x)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// "2024-05-06-07:08:09" in the local time zone; none for an impossible date or time.
std::optional<int64_t> ParseDirTime(const std::string& text) {
  int y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d-%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
      6) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date(std::chrono::year(y),
                                         std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d)));
  if (!date.ok() || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  time_t when = ::mktime(&t);
  if (when == static_cast<time_t>(-1) && !(t.tm_year == 69 && t.tm_mon == 11 && t.tm_mday == 31)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(when);
}

// "2024-05-06 07:08:09" in the local zone or in UTC.
std::string TimeText(int64_t seconds, bool utc) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  if ((utc ? ::gmtime_r(&t, &parts) : ::localtime_r(&t, &parts)) == nullptr) return "";
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buf, n);
}

std::string DumpDir(const Paths& paths) {
  std::string dir = paths.dumpDir;
  if (!fileutil::CheckFileIsExist(paths.kdumpConf)) return dir;
  auto conf = base::ReadRegularFile(paths.kdumpConf, kKdumpConfLimit);
  if (!conf) return dir;
  std::string_view text = *conf;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("path ")) continue;
    auto words = base::SplitAsciiFields(line);
    if (words.size() == 2) dir = std::string(base::TrimAsciiSpace(words[1]));
  }
  return dir;
}

// Whether any of panicMsgs occurs in the line. One pass over the line: only where a
// message's first byte stands are the messages beginning with it compared.
bool HoldsPanicMessage(std::string_view line) {
  static const auto byFirst = [] {
    std::array<std::vector<std::string_view>, 256> table;
    for (std::string_view msg : panicMsgs) table[static_cast<unsigned char>(msg[0])].push_back(msg);
    return table;
  }();
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto& candidates = byFirst[static_cast<unsigned char>(line[i])];
    if (candidates.empty()) continue;
    std::string_view rest = line.substr(i);
    for (std::string_view msg : candidates) {
      if (rest.starts_with(msg)) return true;
    }
  }
  return false;
}

std::string Join(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Vmcore FindLocalVmcoreDmesg(const log::FieldLogger& logger, const Paths& paths) {
  const std::string dir = DumpDir(paths);
  if (!fileutil::CheckFileIsExist(dir)) {
    logger.WithField("path", dir).Warn("kdump directory not exist");
    return {};
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logger.WithFields({{"path", dir}, {"err", base::ErrnoText(errno)}})
        .Error("read kdump directory failed");
    return {};
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int dirFd = ::dirfd(d);
  std::sort(names.begin(), names.end());
  Vmcore best;
  bool found = false;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string when;
    if (!RE2::FullMatch(name, P().vmcorePath, &when)) continue;
    auto crash = ParseDirTime(when);
    if (!crash) {
      logger.WithFields({{"name", name}, {"err", "cannot parse \"" + when + "\" as a time"}})
          .Error("parse time from vmcore directory name failed");
      continue;
    }
    if (!found || *crash > best.crashTime) {
      found = true;
      best.dirName = name;
      best.crashTime = *crash;
    }
  }
  ::closedir(d);
  if (!found) return {};
  best.path = dir + "/" + best.dirName + "/" + kDmesgFile;
  return best;
}

std::pair<std::string, std::vector<std::string>> parsePanicInfo(base::LineReader& reader,
                                                                int lines) {
  const std::size_t cap = lines > 0 ? static_cast<std::size_t>(lines) : 1;
  std::vector<std::string> ring;
  ring.reserve(cap);
  std::size_t oldest = 0;  // where the oldest line is once the ring is full
  std::string panicText;
  while (auto line = reader.Next()) {
    if (ring.size() < cap) {
      ring.emplace_back(*line);
    } else {
      ring[oldest].assign(line->data(), line->size());
      oldest = (oldest + 1) % cap;
    }
    if (HoldsPanicMessage(*line)) {
      re2::StringPiece text;
      if (!RE2::PartialMatch(re2::StringPiece(line->data(), line->size()), P().panicInfo, &text)) {
        text = re2::StringPiece(line->data(), line->size());
      }
      panicText.assign(text.data(), text.size());
      break;
    }
  }
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(oldest), ring.end());
  return {std::move(panicText), std::move(ring)};
}

base::Result<Parsed> ParseVmcore(const log::FieldLogger& logger, const std::string& path) {
  // Opening never waits (a FIFO would hold the task); only a regular file is read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::optional<base::Error> openErr;
  struct stat st {};
  if (!fd) {
    openErr = base::Error::FromErrno("open " + path);
  } else if (::fstat(fd.Get(), &st) != 0) {
    openErr = base::Error::FromErrno("stat " + path);
  } else if (!S_ISREG(st.st_mode)) {
    openErr = base::Errorf("open {}: not a regular file", path);
  }
  if (openErr) {
    logger.Error("open vmcore dmesg file failed: ", *openErr);
    return base::Fail(*openErr);
  }
  base::LineReader reader(fd.Get());
  auto [panicText, before] = parsePanicInfo(reader, kLinesBefore);
  if (panicText.empty()) return base::Fail(base::Error("panic info not found"));

  Parsed out;
  out.panicText = std::move(panicText);
  std::vector<std::string> after;
  std::vector<std::string> trace;
  int findings = 2;  // the instruction pointer and the end of the call trace
  bool traceBegun = false;
  while (findings > 0) {
    auto line = reader.Next();
    if (!line) break;
    re2::StringPiece piece(line->data(), line->size());
    if (after.size() < kLinesAfter) after.emplace_back(*line);
    if (base::AsciiLower(*line).find("call trace:") != std::string::npos) {
      if (traceBegun) break;
      traceBegun = true;
      continue;
    }
    if (traceBegun) {
      if (RE2::PartialMatch(piece, P().callTrace)) {
        trace.emplace_back(*line);
      } else {
        --findings;
      }
    }
    if (out.rip.empty() && RE2::PartialMatch(piece, P().rip, &out.rip)) --findings;
  }
  while (after.size() < kLinesAfter) {
    auto line = reader.Next();
    if (!line) break;
    after.emplace_back(*line);
  }
  out.callTrace = Join(trace);
  out.rawContent = Join(before);
  if (!after.empty()) {
    out.rawContent += '\n';
    out.rawContent += Join(after);
  }
  return out;
}

base::Result<std::string> compressFlate(std::string_view text) {
  if (text.empty()) return std::string();
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail(base::Error("flate: cannot start the compressor"));
  }
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  int rc = Z_OK;
  std::size_t used = 0;
  do {
    if (used == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&z, Z_SYNC_FLUSH);
    used = out.size() - z.avail_out;
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  deflateEnd(&z);
  if (rc != Z_OK && rc != Z_BUF_ERROR) {
    return base::Fail(base::Errorf("flate: compression failed ({})", rc));
  }
  out.resize(used);
  return base::Base64Encode(out);
}

void ReportLastOsPanic() { ReportLastOsPanic(Paths{}); }

void ReportLastOsPanic(const Paths& paths) {
  log::Entry logger = log::GetLogger().WithField("Phase", "ReportLastOsPanic");
  Vmcore found = FindLocalVmcoreDmesg(logger, paths);
  if (found.path.empty()) {
    logger.Info("there is no vmcore file need report");
    return;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (now - found.crashTime > kAgeLimitSeconds) {
    logger.Info("the latest vmcore file is 24 hours ago, ignore it");
    return;
  }
  if (!fileutil::CheckFileIsExist(found.path)) {
    logger.Error("vmcore dmesg file not exist", found.path);
    return;
  }
  log::Entry fileLogger = logger.WithField("file", found.path);
  auto parsed = ParseVmcore(fileLogger, found.path);
  if (!parsed) {
    fileLogger.Error("parse vmcore dmesg file failed: ", parsed.error());
    return;
  }
  std::string compressed;
  if (auto c = compressFlate(parsed->rawContent)) {
    compressed = std::move(*c);
  } else {
    fileLogger.Error("compress raw content failed: ", c.error());
  }
  timetool::TimeWithZone zone = timetool::NowWithTimezoneName();
  metrics::GetLinuxGuestOSPanicEvent({"rip", parsed->rip, "callTrace", parsed->callTrace,
                                      "kernelPanicInfo", parsed->panicText, "crashTime",
                                      TimeText(found.crashTime, false), "crashTimeUTC",
                                      TimeText(found.crashTime, true), "timeZone", zone.name,
                                      "vmcoreDir", found.dirName, "rawContent", compressed})
      .ReportEvent();
  fileLogger.Info("the latest vmcore file has reported");
}

}  // namespace morvex::checkospanic
