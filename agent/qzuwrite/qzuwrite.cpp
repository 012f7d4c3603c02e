#include "agent/qzuwrite/qzuwrite.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "agent/taskengine/timermanager/schedule.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/executil.h"
#include "base/fd.h"
#include "base/file_lock.h"
#include "base/settings.h"
#include "base/text.h"
#include "common/httpbase/httpbase.h"
#include "common/instance/fingerprint.h"
#include "common/pathutil/pathutil.h"
#include "common/util/jsonutil/bounded.h"

namespace morvex::qzuwrite {
namespace {

using json = nlohmann::json;

constexpr std::string_view kZoneIdPath = "/tarsk/api/instance/zone-id";
constexpr std::string_view kGshellPath = "/tarsk/api/instance/gshell";
constexpr std::string_view kConnectionDetectPath = "/tarsk/api/connection_detect";
constexpr std::string_view kMetaZoneIdPath = "/latest/meta-data/zone-id";
constexpr std::string_view kMetaInstanceIdPath = "/latest/meta-data/instance-id";
constexpr const char* kQzuAzonePattern = "-\\d*x\\d*$";

// The tokens and the timestamp, under g_qzuLock.
struct TokenState {
  std::shared_mutex g_qzuLock;
  int64_t g_qzuTimestamp = 0;
  std::string g_qzuTimestampStr;
  int64_t g_qzuNextInterval = 0;
  std::string g_qzuSessionId;
  std::string g_qzuSecretCode;
};

// The agent's header set, under qzuHeadersLock.
struct HeaderState {
  std::mutex qzuHeadersLock;
  requester::HttpHeaders qzuHeaders;
};

// The refresh timer, made once, under qzuPingTimerLock.
struct TimerState {
  std::mutex qzuPingTimerLock;
  std::shared_ptr<timermanager::Timer> qzuPingTimer;
};

TokenState& Tokens() {
  static TokenState s;
  return s;
}
HeaderState& Headers() {
  static HeaderState s;
  return s;
}
TimerState& PingTimer() {
  static TimerState s;
  return s;
}

struct Seams {
  std::mutex mu;
  timermanager::TimerManager* manager = nullptr;
  std::function<void()> wait;
};
Seams& TestSeams() {
  static Seams s;
  return s;
}

const RE2& dmidecodeUuidRegexp() {
  static const RE2 re("UUID:\\s+([\\-0-9a-zA-Z]+)");
  return re;
}
const RE2& qzuAzoneRegexp() {
  static const RE2 re(kQzuAzonePattern);
  return re;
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

timermanager::TimerManager* Manager() {
  {
    std::lock_guard lock(TestSeams().mu);
    if (TestSeams().manager != nullptr) return TestSeams().manager;
  }
  return timermanager::GetTimerManager();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t UnixMilliNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TrimSpace(const std::string& s) { return std::string(base::TrimAsciiSpace(s)); }

// A real number truncated towards zero into [lo, hi].
int64_t Truncate(double d, int64_t lo, int64_t hi) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

// A key is present when it exists with any value, null included.
bool Present(const json& doc, const char* key) { return doc.is_object() && doc.contains(key); }

// Read as an integer: a number's integer part, a string holding a number that number, true
// 1, anything else 0.
int64_t IntOf(const json& v) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) return Truncate(v.get<double>(), kMin, kMax);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() + s.size() && errno == 0) return n;
    end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) return Truncate(d, kMin, kMax);
  }
  return 0;
}

// Read as text: a string's content, any other value its JSON text.
std::string TextOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string HeaderFilePath(const std::string& name) {
  auto dir = pathutil::GetCurrentPath();
  if (!dir) return "";
  return pathutil::Join(*dir, "config", name);
}

std::string ValueOf(const requester::HttpHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// One refresh: the session id, the timestamp and the next interval from the server.
void refreshQzuHeaders(const std::string& domain,
                       const std::weak_ptr<timermanager::Timer>& weakTimer) {
  const log::FieldLogger& logger = log::GetLogger();
  auto& h = Headers();
  std::lock_guard lock(h.qzuHeadersLock);
  const std::string url = "https://" + domain + std::string(kGshellPath);
  auto reply = apiserver::HttpGetWithSpecifiedHeader(logger, url, h.qzuHeaders);
  if (reply.err) {
    logger.Error("gshell check failed" + reply.err->Message());
    return;
  }
  json doc = jsonutil::ParseBounded(reply.text);
  if (doc.is_discarded()) {
    logger.Error("invalid json");
    return;
  }
  int64_t interval = defaultQzuPingIntervalSecond;
  auto entry = logger.WithField("requestURL", url);
  if (!Present(doc, "retry")) entry.Error("nextInterval field not found in json response");
  if (Present(doc, "retry") && doc["retry"].is_number()) {
    const json& retry = doc["retry"];
    int64_t ms = retry.is_number_float()
                     ? Truncate(retry.get<double>(), std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max())
                     : std::clamp<int64_t>(IntOf(retry), std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max());
    interval = ms / 1000;
  } else {
    entry.Error("Invalid nextInterval value in json response");
  }
  if (interval < minimumQzuPingIntervalSecond) interval = minimumQzuPingIntervalSecond;
  if (Present(doc, "sessionId")) SetQzuToken(logger, "session", TextOf(doc["sessionId"]));
  if (Present(doc, "timestamp")) setQzuTimeStamp(logger, IntOf(doc["timestamp"]), interval);
  auto timer = weakTimer.lock();
  if (!timer) return;
  if (auto schedule =
          std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule())) {
    schedule->SetInterval(std::chrono::seconds(interval));
    timer->RefreshTimer();
  }
}

}  // namespace

apiserver::QzuRegionCheck CheckQzuRegionByZoneID(const log::FieldLogger& logger,
                                                 const std::string& regionId,
                                                 const std::string& domainSuffix) {
  requester::HttpHeaders probe;
  probe[kInstanceIdHeader] = getInstanceId(logger);
  probe[kSerialNumberHeader] = getSerialNumberByDmidecode(logger);
  probe[kMacAddressHeader] = getFirstMacAddrs(logger);
  probe[kTimestampHeader] = std::to_string(UnixNow());

  apiserver::QzuRegionCheck answer{regionId, false};
  static constexpr std::string_view kSuffix = "-qzu";
  if (regionId.size() >= kSuffix.size() &&
      regionId.compare(regionId.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    logger.Infof("This is a qzu instance because regionId[{}] ends with '-qzu'", regionId);
    answer.isQzu = true;
  } else {
    struct Source {
      std::string url;
      requester::HttpHeaders headers;
    };
    const std::vector<Source> sources = {
        {fmt::format("https://{}{}{}", regionId, domainSuffix, kZoneIdPath), probe},
        {fmt::format("https://{}-qzu{}{}", regionId, domainSuffix, kZoneIdPath), probe},
        {settings::MetadataURL(kMetaZoneIdPath), {}},
    };
    for (const auto& source : sources) {
      auto reply = apiserver::HttpGetWithSpecifiedHeader(logger, source.url, source.headers,
                                                         httpbase::kShortBodyLimit);
      if (reply.err) {
        logger.Errorf("get zone-id from {} failed: {}", source.url, reply.err->Message());
        continue;
      }
      logger.Infof("get zone-id[{}] from {}", log::Shorten(reply.text), source.url);
      if (RE2::PartialMatch(TrimSpace(reply.text), qzuAzoneRegexp())) {
        logger.Infof("This is a qzu instance because of zoneId[{}] match regexp`{}`",
                     log::Shorten(reply.text), kQzuAzonePattern);
        answer = {regionId + std::string(kSuffix), true};
      }
      break;
    }
  }
  if (answer.isQzu && initQzuHeader(logger, answer.regionId + domainSuffix, probe)) {
    apiserver::SetGetQzuHeadersFunc(getQzuHeaders);
  }
  return answer;
}

bool initQzuHeader(const log::FieldLogger& logger, const std::string& domain,
                   const requester::HttpHeaders& probeHeaders) {
  auto& h = Headers();
  std::lock_guard lock(h.qzuHeadersLock);
  h.qzuHeaders.clear();
  for (const char* name : {kInstanceIdHeader, kSerialNumberHeader, kMacAddressHeader}) {
    h.qzuHeaders[name] = ValueOf(probeHeaders, name);
    storeQzuValueIntoFile(logger, name, h.qzuHeaders[name]);
  }

  auto reply = apiserver::HttpGetWithSpecifiedHeader(
      logger, "https://" + domain + std::string(kGshellPath), h.qzuHeaders);
  if (reply.err) logger.Error("get qzu-session-id failed: " + reply.err->Message());
  json doc = jsonutil::ParseBounded(reply.text);
  if (doc.is_discarded()) {
    logger.Error("get qzu-session-id failed: invalid json");
    doc = json();
  }
  const std::string sessionId = Present(doc, "sessionId") ? TextOf(doc["sessionId"]) : "";
  SetQzuToken(logger, "session", sessionId);
  const int64_t timestamp = Present(doc, "timestamp") ? IntOf(doc["timestamp"]) : UnixMilliNow();
  int64_t interval =
      Present(doc, "retry") ? IntOf(doc["retry"]) / 1000 : defaultQzuPingIntervalSecond;
  // Below one second the timer could not start at all and the headers would never be
  // refreshed: the refresh's minimum applies then. Above, the interval is kept as long as
  // it fits in a nanosecond span.
  constexpr int64_t kMaxIntervalSecond =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  if (interval < 1) interval = minimumQzuPingIntervalSecond;
  interval = std::min(interval, kMaxIntervalSecond);
  setQzuTimeStamp(logger, timestamp, interval);

  h.qzuHeaders[kTimestampHeader] = getQzuTimeStamp().text;
  h.qzuHeaders[kSessionIdHeader] = sessionId;
  h.qzuHeaders[kSecretCodeHeader] = getQzuToken("code");

  auto detect = apiserver::HttpGetWithSpecifiedHeader(
      logger, "https://" + domain + std::string(kConnectionDetectPath), h.qzuHeaders);
  if (detect.err) {
    logger.Error("http authentication headers for qzu not ready");
    return false;
  }
  logger.Info("http authentication headers for qzu are ready");
  initQzuTimer(logger, domain, interval);
  return true;
}

void initQzuTimer(const log::FieldLogger& logger, const std::string& domain,
                  int64_t intervalSecond) {
  auto& t = PingTimer();
  std::lock_guard lock(t.qzuPingTimerLock);
  if (t.qzuPingTimer) return;
  timermanager::TimerManager* manager = Manager();
  if (manager == nullptr) {
    logger.Error("run qzu ping timer failed: the timer manager is not initialized");
    return;
  }
  auto weak = std::make_shared<std::weak_ptr<timermanager::Timer>>();
  auto created = manager->CreateTimerInNanoseconds(
      [domain, weak] { refreshQzuHeaders(domain, *weak); }, std::chrono::seconds(intervalSecond));
  if (!created) {
    logger.Error("run qzu ping timer failed: " + created.error().Message());
    return;
  }
  std::shared_ptr<timermanager::Timer> timer = *created;
  *weak = timer;
  if (auto schedule =
          std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule())) {
    schedule->NotImmediately();
  }
  t.qzuPingTimer = timer;
  if (auto run = timer->Run(); !run) {
    logger.Error("run qzu ping timer failed: " + run.error().Message());
  }
  logger.Info("qzu gshell timer has been initialized");
}

void SetQzuToken(const log::FieldLogger& logger, const std::string& key, const std::string& value) {
  auto& s = Tokens();
  if (key == "session") {
    std::unique_lock lock(s.g_qzuLock);
    s.g_qzuSessionId = value;
    storeQzuValueIntoFile(logger, kSessionIdHeader, value);
  } else if (key == "code") {
    std::unique_lock lock(s.g_qzuLock);
    s.g_qzuSecretCode = value;
    storeQzuValueIntoFile(logger, kSecretCodeHeader, value);
  }
}

std::string getQzuToken(const std::string& key) {
  auto& s = Tokens();
  std::unique_lock lock(s.g_qzuLock);
  if (key == "session") return s.g_qzuSessionId;
  if (key == "code") return s.g_qzuSecretCode;
  return "";
}

void setQzuTimeStamp(const log::FieldLogger& logger, int64_t timestamp, int64_t next) {
  auto& s = Tokens();
  std::unique_lock lock(s.g_qzuLock);
  s.g_qzuTimestamp = timestamp;
  s.g_qzuTimestampStr = std::to_string(timestamp);
  s.g_qzuNextInterval = next;
  storeQzuValueIntoFile(logger, kTimestampHeader, fmt::format("{},{}", timestamp, next));
}

QzuTimeStamp getQzuTimeStamp() {
  auto& s = Tokens();
  std::shared_lock lock(s.g_qzuLock);
  return {s.g_qzuTimestampStr, s.g_qzuTimestamp, s.g_qzuNextInterval};
}

requester::ExtraHeaders getQzuHeaders(const log::FieldLogger&) {
  auto& h = Headers();
  std::lock_guard lock(h.qzuHeadersLock);
  h.qzuHeaders[kTimestampHeader] = getQzuTimeStamp().text;
  h.qzuHeaders[kSessionIdHeader] = getQzuToken("session");
  h.qzuHeaders[kSecretCodeHeader] = getQzuToken("code");
  return {h.qzuHeaders, std::nullopt};
}

std::string getInstanceId(const log::FieldLogger& logger) {
  auto id = httpbase::Get(settings::MetadataURL(kMetaInstanceIdPath),
                          {httpbase::WithBodyLimit(httpbase::kShortBodyLimit)});
  if (!id) {
    logger.Error("get instance from meta server failed: " + id.error().Message());
    return "unknown";
  }
  return *id;
}

std::string getSerialNumberByDmidecode(const log::FieldLogger& logger) {
  std::string out;
  auto cmd = executil::ProbeCommand("sh", {"-c", "dmidecode | grep UUID"});
  if (auto ran = cmd.Output(out); !ran) {
    logger.Error("get serial number by dmidecode failed: " + ran.error().Message());
    return "";
  }
  std::string uuid;
  if (RE2::PartialMatch(out, dmidecodeUuidRegexp(), &uuid)) {
    logger.Info("get serial number by dmidecode: " + uuid);
    return uuid;
  }
  logger.Errorf("get serial number by dmidecode failed, output of dmidecode unknown: `{}`", out);
  return "";
}

std::string getFirstMacAddrs(const log::FieldLogger& logger) {
  auto mac = instance::FirstHardwareAddress();
  if (!mac) {
    logger.Errorf("fail to get net interfaces: {}", mac.error().Message());
    return "";
  }
  return *mac;
}

base::Result<void> writeStringToFileWithLock(const std::string& path, const std::string& value) {
  if (path.empty()) return base::Fail(base::Error("the agent's directory is unknown"));
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kHeaderFileMode));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  if (auto locked = base::TryLockExclusive(fd.Get()); !locked) {
    return base::Fail(base::Wrapf(locked.error(), "lock {}", path));
  }
  base::Result<void> result;
  base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out) {
    result = base::Fail(base::Error::FromErrno("open " + path));
  } else if (auto written = base::WriteAll(out.Get(), value); !written) {
    result = base::Fail(base::Wrapf(written.error(), "write {}", path));
  } else if (::close(out.Release()) != 0) {
    result = base::Fail(base::Error::FromErrno("close " + path));
  }
  (void)base::Unlock(fd.Get());
  return result;
}

void storeQzuValueIntoFile(const log::FieldLogger& logger, const std::string& name,
                           const std::string& value) {
  const std::string path = HeaderFilePath(name);
  if (writeStringToFileWithLock(path, value)) return;
  RetryWait();
  auto again = writeStringToFileWithLock(path, value);
  if (!again) {
    logger.Errorf("Store qzu value of {} into {} failed: {}", name, path, again.error().Message());
  }
}

void SetTimerManagerForTest(timermanager::TimerManager* manager) {
  std::lock_guard lock(TestSeams().mu);
  TestSeams().manager = manager;
}

void SetRetryWaitForTest(std::function<void()> wait) {
  std::lock_guard lock(TestSeams().mu);
  TestSeams().wait = std::move(wait);
}

std::shared_ptr<timermanager::Timer> QzuPingTimerForTest() {
  std::lock_guard lock(PingTimer().qzuPingTimerLock);
  return PingTimer().qzuPingTimer;
}

void ResetForTest() {
  std::shared_ptr<timermanager::Timer> timer;
  {
    std::lock_guard lock(PingTimer().qzuPingTimerLock);
    timer = std::move(PingTimer().qzuPingTimer);
  }
  if (timer) timer->Stop();
  {
    std::lock_guard lock(Headers().qzuHeadersLock);
    Headers().qzuHeaders.clear();
  }
  auto& s = Tokens();
  std::unique_lock lock(s.g_qzuLock);
  s.g_qzuTimestamp = 0;
  s.g_qzuTimestampStr.clear();
  s.g_qzuNextInterval = 0;
  s.g_qzuSessionId.clear();
  s.g_qzuSecretCode.clear();
}

}  // namespace morvex::qzuwrite
