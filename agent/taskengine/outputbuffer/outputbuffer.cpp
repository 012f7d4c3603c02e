#include "agent/taskengine/outputbuffer/outputbuffer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/wraptask.h"

namespace morvex::outputbuffer {

const base::Error& ErrBadReadCount() {
  static const base::Error kErr("Read returned impossible count");
  return kErr;
}

const base::Error& ErrUninited() {
  static const base::Error kErr("Uninited");
  return kErr;
}

int32_t RingBuffer::extendCapacity(int64_t expected) {
  if (expected > quota_) expected = quota_;
  if (cap_ < expected) {
    int64_t cap = static_cast<int64_t>(cap_) + 1;
    while (cap < expected && cap < quota_) cap *= 2;
    cap = std::min<int64_t>(cap, quota_);
    std::unique_ptr<char[]> grown(new char[static_cast<size_t>(cap)]);
    if (len_ > 0) std::memcpy(grown.get(), buf_.get(), static_cast<size_t>(len_));
    buf_ = std::move(grown);
    cap_ = static_cast<int32_t>(cap);
  }
  len_ = static_cast<int32_t>(expected);
  return len_;
}

void RingBuffer::Put(std::string_view data) {
  const int32_t offset = len_;
  const int64_t size = static_cast<int64_t>(data.size());
  const int32_t p = extendCapacity(offset + size);
  if (size >= p) {  // the data alone fills the ring (a quota of 0 keeps nothing)
    if (p > 0) std::memcpy(buf_.get(), data.data() + (size - p), static_cast<size_t>(p));
    start_ = 0;
    return;
  }
  const int32_t pos = offset == p ? start_ : offset;
  const size_t first = static_cast<size_t>(std::min<int64_t>(size, p - pos));
  std::memcpy(buf_.get() + pos, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, data.size() - first);
  start_ = static_cast<int32_t>((pos + size) % p);
}

std::string RingBuffer::Get() const {
  if (len_ == 0) return {};
  if (start_ == 0) return std::string(buf_.get(), static_cast<size_t>(len_));
  std::string out;
  out.reserve(static_cast<size_t>(len_));
  out.append(buf_.get() + start_, static_cast<size_t>(len_ - start_));
  out.append(buf_.get(), static_cast<size_t>(start_));
  return out;
}

BoundedOutput::BoundedOutput(int64_t front, int32_t tail)
    : frontSize_(std::max<int64_t>(front, 0)), tail_(tail) {}

base::Result<size_t> BoundedOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (written_ < frontSize_) {
    front_.append(data.substr(0, static_cast<size_t>(std::min<int64_t>(
                                     frontSize_ - written_, static_cast<int64_t>(data.size())))));
  }
  tail_.Put(data);
  written_ += static_cast<int64_t>(data.size());
  return data.size();
}

std::string BoundedOutput::ReadFront(size_t size) {
  std::lock_guard lock(mu_);
  std::string piece = front_.substr(frontRead_, size);
  frontRead_ += piece.size();
  return piece;
}

BoundedOutput::Rest BoundedOutput::Since(int64_t from, int64_t quota) const {
  std::lock_guard lock(mu_);
  const int64_t rest = std::max<int64_t>(written_ - std::max<int64_t>(from, 0), 0);
  const int64_t kept = std::clamp<int64_t>(quota, 0, std::min<int64_t>(rest, tail_.Len()));
  std::string tail = tail_.Get();
  return {tail.substr(tail.size() - static_cast<size_t>(kept)), rest - kept};
}

OutputBuffer::~OutputBuffer() {
  if (inited_) (void)Uninit();
}

base::Result<int> OutputBuffer::Init(int32_t preQuota, int32_t postQuota) {
  if (inited_) return w_.Get();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe"));
  base::UniqueFd r(p[0]), w(p[1]);
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::UniqueFd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop || !ended) return base::Fail(base::Error::FromErrno("eventfd"));
  // Only the reader's end: the process writes to a blocking pipe as usual.
  if (::fcntl(r.Get(), F_SETFL, O_NONBLOCK) != 0)
    return base::Fail(base::Error::FromErrno("fcntl"));

  preQuota_ = std::max(preQuota, 0);
  postQuota_ = postQuota;
  std::shared_ptr<char[]> head(new char[static_cast<size_t>(preQuota_)]);
  {
    std::lock_guard lock(lockPost_);
    postPart_ = std::make_unique<RingBuffer>(std::max(postQuota, 0));
    prePartEnd_ = 0;
    prePartStart_ = 0;
    {
      std::lock_guard pre(lockPre_);
      prePart_ = head;
    }
    err_.reset();
  }
  r_ = std::move(r);
  w_ = std::move(w);
  stop_ = std::move(stop);
  ended_ = std::move(ended);
  readCount_ = 0;
  scanEnded_ = false;
  auto scanner = base::StartJoinableWithDefaultPanicHandler([this](std::stop_token) { scan(); });
  if (!scanner) {
    r_.Reset();
    w_.Reset();
    stop_.Reset();
    ended_.Reset();
    std::lock_guard pre(lockPre_);
    prePart_.reset();
    return base::Fail(base::Errorf("start the output reader: {}", scanner.error()));
  }
  scanner_ = std::move(*scanner);
  inited_ = true;
  return w_.Get();
}

void OutputBuffer::scan() {
  // The reader keeps the head store for itself: ReadPre may release the buffer's hold.
  std::shared_ptr<char[]> head;
  {
    std::lock_guard pre(lockPre_);
    head = prePart_;
  }
  char buf[32768];
  size_t start = 0, end = 0;
  bool headFull = false;
  while (true) {
    if (!headFull) {
      int32_t e = prePartEnd_.load();
      if (e < preQuota_) {
        size_t n = std::min(end - start, static_cast<size_t>(preQuota_ - e));
        std::memcpy(head.get() + e, buf + start, n);
        prePartEnd_.store(e + static_cast<int32_t>(n));
        putCount_ += static_cast<int64_t>(n);
        start += n;
      } else {
        headFull = true;
      }
    }
    if (start < end) {
      std::lock_guard lock(lockPost_);
      postPart_->Put(std::string_view(buf + start, end - start));
      putCount_ += static_cast<int64_t>(end - start);
    }
    start = end = 0;  // everything read so far is taken in
    if (syncWaiters_.load() > 0) {
      std::lock_guard lock(readMu_);
      taken_.notify_all();
    }

    pollfd fds[2] = {{r_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      err_ = base::Error::FromErrno("poll");
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n;
    {
      std::lock_guard lock(readMu_);
      n = ::read(r_.Get(), buf, sizeof buf);
      if (n > 0) readCount_ += n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      if (errno != EBADF) err_ = base::Error::FromErrno("read");
      break;
    }
    if (n == 0) break;  // every writer is gone
    if (static_cast<size_t>(n) > sizeof buf) {
      err_ = ErrBadReadCount();
      break;
    }
    end = static_cast<size_t>(n);
  }
  std::lock_guard lock(readMu_);
  r_.Reset();
  scanEnded_ = true;
  taken_.notify_all();
  uint64_t one = 1;
  (void)!::write(ended_.Get(), &one, sizeof one);
}

void OutputBuffer::Sync() {
  std::unique_lock lock(readMu_);
  if (!inited_ || scanEnded_) return;
  int pending = 0;
  if (::ioctl(r_.Get(), FIONREAD, &pending) != 0) return;
  const int64_t target = readCount_ + pending;
  ++syncWaiters_;
  taken_.wait(lock, [&] { return scanEnded_ || putCount_.load() >= target; });
  --syncWaiters_;
}

std::string OutputBuffer::ReadPre() {
  std::shared_ptr<char[]> head;
  {
    std::lock_guard pre(lockPre_);
    head = prePart_;
  }
  if (!head) return {};
  int32_t e = prePartEnd_.load();
  int32_t s = prePartStart_.load();
  if (s < e && prePartStart_.compare_exchange_strong(s, e)) {
    std::string out(head.get() + s, static_cast<size_t>(e - s));
    if (e == preQuota_) {  // complete and all handed out
      std::lock_guard pre(lockPre_);
      prePart_.reset();
    }
    return out;
  }
  return {};
}

std::string OutputBuffer::readPost() {
  std::lock_guard lock(lockPost_);
  if (!postPart_) return {};
  std::string out = postPart_->Get();
  postPart_->Clear();
  return out;
}

std::string OutputBuffer::ReadAll() {
  Sync();
  std::string out = ReadPre();
  out += readPost();
  return out;
}

int32_t OutputBuffer::Dropped() const {
  if (!inited_) return 0;
  int64_t dropped = putCount_.load() - preQuota_ - std::max(postQuota_, 0);
  if (dropped <= 0) return 0;
  return dropped > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dropped);
}

base::Result<void> OutputBuffer::Uninit() {
  if (!inited_) return base::Fail(ErrUninited());
  w_.Reset();
  uint64_t one = 1;
  (void)!::write(stop_.Get(), &one, sizeof one);
  scanner_.join();
  stop_.Reset();
  ended_.Reset();
  {
    std::lock_guard lock(lockPost_);
    postPart_.reset();
    std::lock_guard pre(lockPre_);
    prePart_.reset();
    prePartEnd_ = 0;
    prePartStart_ = 0;
    putCount_ = 0;
    inited_ = false;
  }
  std::optional<base::Error> err = std::move(err_);
  err_.reset();
  if (err) return base::Fail(*err);
  return {};
}

}  // namespace morvex::outputbuffer
