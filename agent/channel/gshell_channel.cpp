#include "agent/channel/gshell_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/channel/channel_mgr.h"
#include "base/text.h"
#include "base/wraptask.h"
#include "common/clientreport/clientreport.h"
#include "common/instance/instance.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::channel {
namespace {

using Clock = std::chrono::steady_clock;
using jsonutil::Field;

constexpr std::string_view kSwitchReport = "switch_channel_in_gshell";

// gshellMaxFrequencyCount, gshellMaxFrequencyPeriod and every channel's ring.
std::mutex gshellMaxFrequencyMutex;
GshellFrequency gshellMaxFrequency;

// The server's answer to the support query.
struct ThrottlingConfig {
  int MaxKickVmCount = 0;
  int MaxKickVmPeriod = 0;
  int WssCoolDownCount = 0;
  int WssCoolDownTime = 0;
  static auto JsonFields() {
    return std::make_tuple(Field("maxKickVmCount", &ThrottlingConfig::MaxKickVmCount),
                           Field("maxKickVmPeriod", &ThrottlingConfig::MaxKickVmPeriod),
                           Field("wssCoolDownCount", &ThrottlingConfig::WssCoolDownCount),
                           Field("wssCoolDownTime", &ThrottlingConfig::WssCoolDownTime));
  }
};
struct gshellStatus {
  int64_t Code = 0;
  std::string GshellSupport;
  std::string InstanceId;
  std::string RequestId;
  int64_t Retry = 0;
  ThrottlingConfig Throttling;
  static auto JsonFields() {
    return std::make_tuple(
        Field("code", &gshellStatus::Code), Field("gshellSupport", &gshellStatus::GshellSupport),
        Field("instanceId", &gshellStatus::InstanceId),
        Field("requestId", &gshellStatus::RequestId), Field("retry", &gshellStatus::Retry),
        Field("throttlingConfig", &gshellStatus::Throttling));
  }
};

// "" when the port is not among the entries.
std::string getVportDevPath(const GshellOptions& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(options.sysfsDir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    log::GetLogger().Errorf("read dir `{}` error: {}", options.sysfsDir, ec.message());
    return "";
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!name.starts_with("vport")) continue;
    auto content =
        base::ReadRegularFile((fs::path(options.sysfsDir) / name / "name").string(), 4096);
    if (content && base::TrimAsciiSpace(*content) == kGshellPortName) {
      return options.devDir + name;
    }
  }
  return "";
}

void sendSwitchReport(const std::string& info) {
  (void)clientreport::SendReport({std::string(kSwitchReport), info});
}

}  // namespace

base::Result<std::string> getGshellPath(const GshellOptions& options) {
  struct stat st {};
  if (::stat(options.portPath.c_str(), &st) == 0 || errno != ENOENT) return options.portPath;
  log::GetLogger().Warnf("gshellPath `{}` not exist, try to find gshellPath from {}",
                         options.portPath, options.sysfsDir);
  std::string path = getVportDevPath(options);
  if (path.empty()) {
    log::GetLogger().Error("gshell path not found");
    return base::Fail(base::Error::FromErrno(ENOENT, ""));
  }
  return path;
}

GshellFrequency GetGshellMaxFrequency() {
  std::lock_guard lock(gshellMaxFrequencyMutex);
  return gshellMaxFrequency;
}

void ResetGshellMaxFrequencyForTest() {
  std::lock_guard lock(gshellMaxFrequencyMutex);
  gshellMaxFrequency = GshellFrequency{};
}

GshellChannel::GshellChannel(OnReceiveMsg callback, GshellOptions options)
    : Channel(std::move(callback), kChannelGshell), options_(std::move(options)) {
  // Without a descriptor now, the start tries again (and fails until it has one).
  stopEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

GshellChannel::~GshellChannel() { Shutdown(); }

ChannelMgr& GshellChannel::manager() {
  return options_.manager != nullptr ? *options_.manager : G_ChannelMgr();
}

void GshellChannel::Shutdown() {
  stop_.request_stop();
  {
    std::lock_guard lock(readerThreadMu_);
    uint64_t one = 1;
    if (stopEvent_) (void)!::write(stopEvent_.Get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
  }
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void GshellChannel::startTask(std::function<void()> f) {
  std::lock_guard lock(tasksMu_);
  if (stop_.stop_requested()) return;
  // Finished tasks are joined as new ones come.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = base::StartJoinableWithDefaultPanicHandler([f = std::move(f), done](std::stop_token) {
    f();
    done->store(true);
  });
  if (!task) {
    log::GetLogger().WithError(task.error()).Error("gshell channel task not started");
    return;
  }
  tasks_.push_back({std::move(*task), done});
}

bool GshellChannel::pause(std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop_.get_token(), d, [] { return false; });
  return !stop_.stop_requested();
}

base::Result<void> GshellChannel::StartChannel() {
  if (IsWorking()) return {};
  return startChannelUnsafe();
}

base::Result<void> GshellChannel::StopChannel() {
  std::unique_lock lock(readerMu_);
  readerCv_.wait(lock, [&] { return readersEnded_ == readersStarted_; });
  return {};
}

base::Result<void> GshellChannel::startChannelUnsafe() {
  log::Logger& logger = log::GetLogger();
  if (!Working.CompareAndSwap(false, true)) {
    logger.Warn("startChannelUnsafe run duplicated, return it");
    return {};
  }
  if (stop_.stop_requested()) {
    Working.Clear();
    return base::Fail(base::Error("gshell channel shut down"));
  }
  {
    // The reader's wake-up at shutdown.
    std::lock_guard threadLock(readerThreadMu_);
    if (!stopEvent_) stopEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_) {
      Working.Clear();
      return base::Fail(base::Error::FromErrno("eventfd"));
    }
  }
  std::string path;
  base::UniqueFd port;
  base::Result<void> opened;
  if (auto found = getGshellPath(options_); !found) {
    opened = base::Fail(found.error());
  } else {
    path = *found;
    port.Reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port) opened = base::Fail(base::Error::FromErrno("open " + path));
  }
  if (!opened) {
    std::string text =
        fmt::format("open gshell failed: {}  error: {}", path, opened.error().Message());
    metrics::GetChannelFailEvent("gshell", {"errormsg", text, "filepath", path, "type", "gshell"})
        .ReportEvent();
    logger.Errorln("open gshell failed:", path, "error:", opened.error().Message());
    Working.Clear();
    return opened;
  }
  logger.Infoln("open gshell ok:", path);
  std::lock_guard threadLock(readerThreadMu_);
  // Shutdown asks for the stop before it takes this lock: a reader started after its
  // join would never be joined.
  if (stop_.stop_requested()) {
    Working.Clear();
    return base::Fail(base::Error("gshell channel shut down"));
  }
  // A reader that ended after a write error has cleared the working switch already.
  if (reader_.joinable()) reader_.join();
  uint64_t number = 0;
  {
    std::lock_guard lock(readerMu_);
    number = ++readersStarted_;
  }
  // A task body must be copyable: the port goes in shared, the reader takes it over.
  auto shared = std::make_shared<base::UniqueFd>(std::move(port));
  auto started = base::StartJoinableWithDefaultPanicHandler(
      [this, shared, number, stop = stop_.get_token()](std::stop_token) {
        reader(std::move(*shared), number, stop);
      });
  if (!started) {
    // The port closed with the unused task; the reader counts as ended.
    Working.Clear();
    std::lock_guard lock(readerMu_);
    ++readersEnded_;
    readerCv_.notify_all();
    return base::Fail(started.error());
  }
  reader_ = std::move(*started);
  return {};
}

void GshellChannel::reader(base::UniqueFd port, uint64_t number, std::stop_token stop) {
  log::Logger& logger = log::GetLogger();
  const auto interval = std::max(options_.readInterval, std::chrono::milliseconds(1));
  auto nextTick = Clock::now() + interval;
  std::optional<base::Error> writeError;
  char buf[kGshellReadSize];
  while (!stop.stop_requested()) {
    // The next tick; ticks missed while a message was handled are dropped.
    auto now = Clock::now();
    if (nextTick > now) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - now);
      pollfd p{stopEvent_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) break;
      now = Clock::now();
    }
    if (now >= nextTick) nextTick += interval * ((now - nextTick) / interval + 1);

    // The read waits until the port has data (or the channel is shut down).
    pollfd fds[2] = {{port.Get(), POLLIN, 0}, {stopEvent_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) continue;
    if ((fds[0].revents & POLLIN) == 0) continue;  // hung up or failing: as a read error
    ssize_t n = ::read(port.Get(), buf, sizeof buf);
    if (n <= 0) continue;

    FrequencyCheck limit = hasReachFrequencyLimit();
    std::string reply = CallBack(std::string(buf, static_cast<size_t>(n)), kChannelGshell);
    if (!reply.empty()) {
      logger.Infoln("write:", MaskForLog(reply, kChannelGshell));
      reply += '\n';
      if (auto w = base::WriteAll(port.Get(), reply); !w) {
        writeError = w.error();
        break;
      }
    }
    if (limit.reached &&
        (!openedOther_ || Clock::now() - lastOpenOther_ > options_.openOtherInterval)) {
      openedOther_ = true;
      lastOpenOther_ = Clock::now();
      std::string text = fmt::format(
          "gshell kick_vm has reached max frequency {} times during {} seconds, try to open "
          "no-gshell channel",
          limit.count, limit.period);
      logger.Info(text);
      sendSwitchReport("start switch :" + text);
      startTask([this] { openOtherChannel(); });
    }
  }
  if (writeError) {
    logger.Errorln("write error:", writeError->Message());
    sendSwitchReport("start switch :" + writeError->Message());
    startTask([this, number] { (void)switchAfter(number); });
  }
  // The port is closed and the switch cleared before the reader counts as ended, so a
  // waiter never finds the channel half stopped.
  port.Reset();
  Working.Clear();
  std::lock_guard lock(readerMu_);
  ++readersEnded_;
  readerCv_.notify_all();
}

GshellChannel::FrequencyCheck GshellChannel::hasReachFrequencyLimit() {
  std::lock_guard lock(gshellMaxFrequencyMutex);
  const int count = gshellMaxFrequency.count;
  const int period = gshellMaxFrequency.period;
  if (count <= 0) return {};
  auto now = Clock::now();
  // A read older than the period can no longer make a later read reach the limit; the
  // times are kept only as long as they matter.
  while (!kickvmTimes.empty() && kickvmTimes.front() + std::chrono::seconds(period) <= now) {
    kickvmTimes.pop_front();
  }
  bool reached = kickvmTimes.size() >= static_cast<size_t>(count);
  kickvmTimes.push_back(now);
  while (kickvmTimes.size() > static_cast<size_t>(count)) kickvmTimes.pop_front();
  return {reached, count, period};
}

void GshellChannel::updateMaxFrequency(int count, int period) {
  std::lock_guard lock(gshellMaxFrequencyMutex);
  if (count != gshellMaxFrequency.count) {
    gshellMaxFrequency.count = std::max(count, 0);
    kickvmTimes.clear();
  }
  gshellMaxFrequency.period = period;
}

bool GshellChannel::IsSupported() {
  if (instance::IsHybrid()) return false;
  if (!IsWorking() && !startChannelUnsafe()) return false;
  log::Logger& logger = log::GetLogger();
  const std::string url = util::ServerURL(util::endpoints::kGshell);
  auto reply = util::HttpPostWithTimeout(url, "", std::string(util::endpoints::kGshell.contentType),
                                         util::endpoints::kGshell.timeoutSeconds, false);
  if (reply.err) {
    logger.Errorln("HttpPost ", url, "error! ", reply.err->Message());
    return false;
  }
  logger.Infoln("HttpPost ", url, "OK! resp: ", log::Shorten(reply.text));
  gshellStatus status;
  if (!strictjson::Unmarshal(reply.text, status)) return false;
  updateMaxFrequency(status.Throttling.MaxKickVmCount, status.Throttling.MaxKickVmPeriod);
  SetWssCoolDown({status.Throttling.WssCoolDownCount, status.Throttling.WssCoolDownTime});
  return status.GshellSupport == "true";
}

base::Result<void> GshellChannel::SwitchChannel() {
  uint64_t newest = 0;
  {
    std::lock_guard lock(readerMu_);
    newest = readersStarted_;
  }
  return switchAfter(newest);
}

base::Result<void> GshellChannel::switchAfter(uint64_t reader) {
  {
    std::unique_lock lock(readerMu_);
    readerCv_.wait(lock, [&] { return readersEnded_ >= reader; });
  }
  if (!pause(options_.switchPause)) return base::Fail(base::Error("gshell channel shut down"));
  ChannelMgr& mgr = manager();
  auto switchEvent = [&](const std::string& info) {
    metrics::GetChannelSwitchEvent({"type", ChannelTypeName(mgr.GetCurrentChannelType()), "info",
                                    info, "reportType", std::string(kSwitchReport)})
        .ReportEvent();
    (void)clientreport::SendReport({std::string(kSwitchReport), info});
  };
  if (mgr.SelectAvailableChannel(kChannelGshell)) {
    switchEvent(fmt::format("success: Current channel is {}", mgr.GetCurrentChannelType()));
    return {};
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (mgr.SelectAvailableChannelAndReport(std::string(kSwitchReport), true)) return {};
    if (!pause(options_.switchRetryPause))
      return base::Fail(base::Error("gshell channel shut down"));
  }
  switchEvent("fail: no available channel");
  return base::Fail(base::Error("no available channel"));
}

void GshellChannel::openOtherChannel() {
  ChannelMgr& mgr = manager();
  if (auto r = mgr.SelectAvailableChannel(kChannelGshell); !r) {
    log::GetLogger().Errorln("open other no-gshell channel failed: ", r.error().Message());
    return;
  }
  log::GetLogger().Infof("open other no-gshell channel[{}] success",
                         ChannelTypeName(mgr.GetCurrentChannelType()));
}

std::shared_ptr<IChannel> NewGshellChannel(OnReceiveMsg callback) {
  return std::make_shared<GshellChannel>(std::move(callback));
}

}  // namespace morvex::channel
