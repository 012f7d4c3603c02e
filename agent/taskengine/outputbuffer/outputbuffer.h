// Package outputbuffer: catches what a task's process writes to its standard output and
// error through one pipe, keeping the first bytes (the head, readable piece by piece while
// the process runs) and the last bytes (the tail, a bounded ring), and counting what falls
// between as dropped. The runner hands the pipe to the process (process::ReaderPipe).
// Depends on base and common/process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "common/process/process.h"

namespace morvex::outputbuffer {

// "Read returned impossible count" and "Uninited".
const base::Error& ErrBadReadCount();
const base::Error& ErrUninited();

// The bounded store of the tail: at most quota bytes, the newest kept. Storage grows by
// doubling as bytes arrive, never beyond the quota.
class RingBuffer {
 public:
  explicit RingBuffer(int32_t quota) : quota_(quota < 0 ? 0 : quota) {}
  void Put(std::string_view data);
  // The contents, oldest first.
  std::string Get() const;
  // Holds nothing, keeps the storage.
  void Clear() {
    len_ = 0;
    start_ = 0;
  }
  int32_t Len() const { return len_; }
  int32_t Capacity() const { return cap_; }

 private:
  int32_t extendCapacity(int64_t expected);

  std::unique_ptr<char[]> buf_;
  int32_t cap_ = 0;
  int32_t len_ = 0;
  int32_t quota_;
  int32_t start_ = 0;  // the oldest byte once the ring has wrapped
};

// A run's output while the ring buffer is switched off, fed by the runner's copier. The
// running reports read the stream from its front, piece by piece, and only its first `front`
// bytes; the rest is reported from the stream's last `tail` bytes, the bytes before them
// only counted. So it holds at most front + tail bytes, however much the process writes.
class BoundedOutput final : public process::Writer {
 public:
  BoundedOutput(int64_t front, int32_t tail);
  base::Result<size_t> Write(std::string_view data) override;
  // Up to size bytes of the front not read yet; empty when there are none (yet).
  std::string ReadFront(size_t size);
  struct Rest {
    std::string bytes;
    int64_t dropped = 0;
  };
  // The bytes written from position `from` on: their last `quota` bytes (at most the tail's
  // size) and the number of bytes before those.
  Rest Since(int64_t from, int64_t quota) const;

 private:
  mutable std::mutex mu_;
  const int64_t frontSize_;
  std::string front_;     // the stream's first bytes, up to frontSize_
  size_t frontRead_ = 0;  // of which read
  RingBuffer tail_;       // the stream's last bytes
  int64_t written_ = 0;
};

class OutputBuffer final : public process::ReaderPipe {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() override;

  // Creates the pipe and starts the reader; returns the write end (kept by the buffer, to
  // be handed to the process as its standard output and error). Again while initialised:
  // the same write end, nothing changed.
  base::Result<int> Init(int32_t preQuota, int32_t postQuota);

  // The runner's view: the write end (-1 once released), its release once the process has
  // its copy, and an eventfd that turns readable when the reader has ended (the pipe met
  // its end, or Uninit).
  int WriteEnd() const override { return w_.Get(); }
  void ReleaseWriteEnd() override { w_.Reset(); }
  int EndOfStream() const override { return ended_.Get(); }
  // The head bytes written since the last ReadPre; empty once the head is complete and
  // handed out.
  std::string ReadPre();
  // What the pipe holds now is taken in first (without waiting for writers that are still
  // alive); then the head bytes not yet handed out followed by the tail, which is emptied.
  std::string ReadAll();
  // Bytes kept in neither part; 0 when not initialised.
  int32_t Dropped() const;
  // Closes the pipe, ends the reader, resets the buffer and returns the reader's error;
  // ErrUninited when not initialised.
  base::Result<void> Uninit();

 private:
  void scan();
  std::string readPost();
  // Waits until the reader has taken in what the pipe holds at this moment.
  void Sync();

  base::UniqueFd r_;
  base::UniqueFd w_;
  base::UniqueFd stop_;   // an eventfd that ends the reader
  base::UniqueFd ended_;  // an eventfd the reader signals as it ends
  std::unique_ptr<RingBuffer> postPart_;
  int32_t postQuota_ = 0;
  std::mutex lockPost_;
  std::shared_ptr<char[]> prePart_;  // released once complete and handed out
  std::mutex lockPre_;               // guards prePart_ (the pointer, not the bytes)
  int32_t preQuota_ = 0;
  std::atomic<int32_t> prePartEnd_{0};
  std::atomic<int32_t> prePartStart_{0};
  std::atomic<int64_t> putCount_{0};
  bool inited_ = false;
  std::jthread scanner_;
  std::optional<base::Error> err_;

  // Sync's view of the reader: bytes read from the pipe (under readMu_, with the read
  // itself) and whether the reader still runs.
  std::mutex readMu_;
  int64_t readCount_ = 0;
  std::condition_variable taken_;
  std::atomic<int> syncWaiters_{0};
  bool scanEnded_ = false;
};

}  // namespace morvex::outputbuffer
