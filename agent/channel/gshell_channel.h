// The virtio serial channel (channel type 1): JSON commands from the hypervisor's port
// "org.qemu.guest_agent.0", one JSON reply per command written back; the server's support
// answer sets its frequency limit and the web socket's cool-down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/channel/channel.h"
#include "base/error.h"
#include "base/fd.h"

namespace morvex::channel {

class ChannelMgr;

inline constexpr std::string_view kGshellPortName = "org.qemu.guest_agent.0";
// The most bytes one read of the port takes.
inline constexpr size_t kGshellReadSize = 2048;

struct GshellOptions {
  std::string portPath = "/dev/virtio-ports/org.qemu.guest_agent.0";
  // The port entries, each with a file "name"; a match is devDir + the entry's name.
  std::string sysfsDir = "/sys/class/virtio-ports/";
  std::string devDir = "/dev/";
  std::chrono::milliseconds readInterval{200};
  // Least time between two openings of another channel at the frequency limit.
  std::chrono::milliseconds openOtherInterval{std::chrono::seconds(60)};
  // After a write error: the pause once the reader ended, and between switch attempts.
  std::chrono::milliseconds switchPause{std::chrono::seconds(1)};
  std::chrono::milliseconds switchRetryPause{std::chrono::seconds(5)};
  // Null: G_ChannelMgr().
  ChannelMgr* manager = nullptr;
};

// The port: portPath when it exists, else the first "vport*" entry of sysfsDir whose name
// is the port's.
base::Result<std::string> getGshellPath(const GshellOptions& options);

class GshellChannel final : public Channel {
 public:
  explicit GshellChannel(OnReceiveMsg callback, GshellOptions options = {});
  // Shutdown().
  ~GshellChannel() override;
  GshellChannel(const GshellChannel&) = delete;
  GshellChannel& operator=(const GshellChannel&) = delete;

  // Not on a managed instance; opens the port when closed, then asks the server.
  bool IsSupported() override;
  base::Result<void> StartChannel() override;
  // Waits until the reader has ended; does not end it.
  base::Result<void> StopChannel() override;
  // After a write error: another channel through the manager.
  base::Result<void> SwitchChannel();
  // Ends the reader and the channel's switch tasks and waits for them; the channel does
  // not start again. For tests and the end of the process.
  void Shutdown();

 private:
  struct FrequencyCheck {
    bool reached = false;
    int count = 0;
    int period = 0;
  };

  base::Result<void> startChannelUnsafe();
  void reader(base::UniqueFd port, uint64_t number, std::stop_token stop);
  // SwitchChannel once reader number `reader` has ended.
  base::Result<void> switchAfter(uint64_t reader);
  FrequencyCheck hasReachFrequencyLimit();
  void updateMaxFrequency(int count, int period);
  void openOtherChannel();
  ChannelMgr& manager();
  // Runs f on a task the channel joins in Shutdown.
  void startTask(std::function<void()> f);
  // Sleeps, ending early at Shutdown; false then.
  bool pause(std::chrono::milliseconds d);

  const GshellOptions options_;
  base::UniqueFd stopEvent_;  // readable once Shutdown began
  std::stop_source stop_;

  // WaitCheckDone: readers started and ended. The reader owns the open port (hGshell).
  std::mutex readerMu_;
  std::condition_variable readerCv_;
  uint64_t readersStarted_ = 0;
  uint64_t readersEnded_ = 0;
  std::mutex readerThreadMu_;  // before readerMu_
  std::thread reader_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;

  // Times of the most recent reads, oldest first (guarded by the frequency mutex).
  std::deque<std::chrono::steady_clock::time_point> kickvmTimes;
  bool openedOther_ = false;
  std::chrono::steady_clock::time_point lastOpenOther_;
};

struct GshellFrequency {
  int count = 10;
  int period = 10;  // seconds
};
// The process-wide frequency limit (count 0: off).
GshellFrequency GetGshellMaxFrequency();
// Tests only: the limit of a fresh process.
void ResetGshellMaxFrequencyForTest();

}  // namespace morvex::channel
