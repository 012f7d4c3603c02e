#include "common/qzuread/qzuread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/file_lock.h"
#include "common/pathutil/pathutil.h"

namespace morvex::qzuread {
namespace {

struct QzuState {
  std::shared_mutex g_qzuLock;
  requester::HttpHeaders qzuHeaders;
  int64_t g_qzuTimestamp = 0;
  std::string g_qzuTimestampStr;
  int64_t g_qzuNextInterval = 0;
};

QzuState& State() {
  static QzuState state;
  return state;
}

struct Seams {
  std::mutex mu;
  std::function<int64_t()> clock;
  std::function<void()> wait;
};

Seams& TestSeams() {
  static Seams seams;
  return seams;
}

int64_t NowUnixSeconds() {
  std::function<int64_t()> clock;
  {
    std::lock_guard lock(TestSeams().mu);
    clock = TestSeams().clock;
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RetryWait() {
  std::function<void()> wait;
  {
    std::lock_guard lock(TestSeams().mu);
    wait = TestSeams().wait;
  }
  if (wait) return wait();
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Valid until the Unix second timestamp/1000 + interval, that second included.
bool CurrentLocked(const QzuState& s) {
  if (s.qzuHeaders.empty()) return false;
  int64_t until = 0;
  if (__builtin_add_overflow(s.g_qzuTimestamp / 1000, s.g_qzuNextInterval, &until)) {
    return s.g_qzuNextInterval > 0;  // beyond any representable time, or long past
  }
  return until >= NowUnixSeconds();
}

// A signed decimal 64-bit integer: an optional sign and digits, nothing else.
base::Result<int64_t> ParseInt64(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return base::Fail(base::Errorf("parsing {:?}: invalid syntax", text));
  // The magnitude may reach 2^63 for the most negative value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return base::Fail(base::Errorf("parsing {:?}: invalid syntax", text));
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) return base::Fail(base::Errorf("parsing {:?}: value out of range", text));
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// The whole file under a shared advisory lock taken without waiting: while the agent
// writes the file under its exclusive lock, this fails at once.
base::Result<std::string> readStringFromFileWithLock(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  if (auto locked = base::TryLockShared(fd.Get()); !locked) return base::Fail(locked.error());
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::Error::FromErrno("read " + path);
      (void)base::Unlock(fd.Get());
      return base::Fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  (void)base::Unlock(fd.Get());
  return data;
}

// The content of D/config/valueName, unchanged; read a second time a second later when
// the first read fails, and "" when both fail. The values can be secrets: only their
// names are logged.
std::string loadQzuValueFromFile(const log::FieldLogger& logger, const std::string& valueName) {
  auto dir = pathutil::GetCurrentPath();
  std::string path = dir ? pathutil::Join(*dir, "config", valueName) : std::string();
  auto read = [&]() -> base::Result<std::string> {
    if (!dir) return base::Fail(dir.error());
    return readStringFromFileWithLock(path);
  };
  auto value = read();
  if (value) return *value;
  RetryWait();
  value = read();
  if (value) return *value;
  logger.Errorf("Read qzu valuename[{}] value[{}] from {} err: {}", valueName, "", path,
                value.error().Message());
  return "";
}

// Reads the timestamp file; only when both numbers parse are they stored.
base::Result<void> loadQzuTimeStampFromFile(const log::FieldLogger& logger, QzuState& s) {
  std::string content = loadQzuValueFromFile(logger, kTimestampHeader);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = content.find(',', start);
    parts.push_back(content.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 2) {
    return base::Fail(
        base::Errorf("file format not 'timestamp,nextInterval': content[{}]", content));
  }
  auto timestamp = ParseInt64(parts[0]);
  if (!timestamp) return base::Fail(timestamp.error());
  auto interval = ParseInt64(parts[1]);
  if (!interval) return base::Fail(interval.error());
  s.g_qzuTimestamp = *timestamp;
  s.g_qzuTimestampStr = std::to_string(*timestamp);
  s.g_qzuNextInterval = *interval;
  return {};
}

base::Result<void> updateHeaderFromFile(const log::FieldLogger& logger, QzuState& s) {
  if (auto loaded = loadQzuTimeStampFromFile(logger, s); !loaded) return loaded;
  requester::HttpHeaders headers;
  headers[kTimestampHeader] = s.g_qzuTimestampStr;
  for (const char* name : {kSessionIdHeader, kSecretCodeHeader, kInstanceIdHeader,
                           kSerialNumberHeader, kMacAddressHeader}) {
    headers[name] = loadQzuValueFromFile(logger, name);
  }
  s.qzuHeaders = std::move(headers);
  return {};
}

}  // namespace

apiserver::QzuRegionCheck CheckQzuRegionByRegionID(const log::FieldLogger& logger,
                                                   const std::string& regionId,
                                                   const std::string&) {
  static constexpr std::string_view kSuffix = "-qzu";
  if (regionId.size() >= kSuffix.size() &&
      regionId.compare(regionId.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    logger.Infof("This is a qzu instance because regionId[{}] ends with '-qzu'", regionId);
    apiserver::SetGetQzuHeadersFunc(getQzuHeadersFromFile);
    return {regionId, true};
  }
  return {regionId, false};
}

requester::ExtraHeaders getQzuHeadersFromFile(const log::FieldLogger& logger) {
  auto& s = State();
  {
    std::shared_lock lock(s.g_qzuLock);
    if (CurrentLocked(s)) return {s.qzuHeaders, std::nullopt};
  }
  std::unique_lock lock(s.g_qzuLock);
  if (!CurrentLocked(s)) {
    auto updated = updateHeaderFromFile(logger, s);
    if (!updated) {
      logger.Error("update qzu token and timestamp from file failed: " + updated.error().Message());
      return {s.qzuHeaders, updated.error()};
    }
  }
  return {s.qzuHeaders, std::nullopt};
}

void SetClockForTest(std::function<int64_t()> unixSeconds) {
  std::lock_guard lock(TestSeams().mu);
  TestSeams().clock = std::move(unixSeconds);
}

void SetRetryWaitForTest(std::function<void()> wait) {
  std::lock_guard lock(TestSeams().mu);
  TestSeams().wait = std::move(wait);
}

void ResetForTest() {
  auto& s = State();
  std::unique_lock lock(s.g_qzuLock);
  s.qzuHeaders.clear();
  s.g_qzuTimestamp = 0;
  s.g_qzuTimestampStr.clear();
  s.g_qzuNextInterval = 0;
}

}  // namespace morvex::qzuread
