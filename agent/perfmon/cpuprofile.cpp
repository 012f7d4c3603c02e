#define UNW_LOCAL_ONLY
#include "agent/perfmon/cpuprofile.h"

#include <libunwind.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace morvex::perfmon {
namespace {

constexpr std::size_t kMaxSamples = 4096;
constexpr std::size_t kMaxFrames = 48;

// One sample: the number of frames and their addresses, innermost first.
struct Sample {
  uint32_t depth;
  uintptr_t pc[kMaxFrames];
};

// Shared with the handler: only lock-free atomics and the preallocated buffer.
std::atomic<bool> profiling{false};     // one profile at a time
std::atomic<Sample*> samples{nullptr};  // set while the handler may record
std::atomic<std::size_t> taken{0};      // slots claimed (may pass kMaxSamples)
std::atomic<int> inHandler{0};

void OnProf(int, siginfo_t*, void*) {
  const int savedErrno = errno;
  inHandler.fetch_add(1, std::memory_order_acq_rel);
  Sample* buf = samples.load(std::memory_order_acquire);
  if (buf != nullptr) {
    std::size_t slot = taken.fetch_add(1, std::memory_order_relaxed);
    if (slot < kMaxSamples) {
      Sample& s = buf[slot];
      s.depth = 0;
      unw_context_t context;
      unw_cursor_t cursor;
      if (unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0) {
        // The first frames are this handler and the signal trampoline.
        int skip = 2;
        while (unw_step(&cursor) > 0 && s.depth < kMaxFrames) {
          unw_word_t ip = 0;
          if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0) break;
          if (skip > 0) {
            --skip;
            continue;
          }
          s.pc[s.depth++] = static_cast<uintptr_t>(ip);
        }
      }
    }
  }
  inHandler.fetch_sub(1, std::memory_order_acq_rel);
  errno = savedErrno;
}

// --- protocol buffer writing (wire format only: varints and length-delimited fields) ---

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void Key(std::string& out, int field, int wire) {
  Varint(out, static_cast<uint64_t>(field) << 3 | wire);
}
void IntField(std::string& out, int field, uint64_t v) {
  Key(out, field, 0);
  Varint(out, v);
}
void BytesField(std::string& out, int field, std::string_view bytes) {
  Key(out, field, 2);
  Varint(out, bytes.size());
  out.append(bytes);
}
std::string Packed(const std::vector<uint64_t>& values) {
  std::string out;
  for (uint64_t v : values) Varint(out, v);
  return out;
}

struct Mapping {
  uint64_t start, limit, offset;
  std::string file;
};

// The executable mappings of the process.
std::vector<Mapping> ExecutableMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, file;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, file);
    if (perms.size() < 3 || perms[2] != 'x') continue;
    std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    out.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                   std::stoull(range.substr(dash + 1), nullptr, 16),
                   std::stoull(offset, nullptr, 16), file});
  }
  return out;
}

std::string Encode(const Sample* buf, std::size_t count, int64_t startNanos,
                   int64_t durationNanos) {
  std::vector<std::string> strings = {"", "samples", "count", "cpu", "nanoseconds"};
  auto stringId = [&](const std::string& s) -> uint64_t {
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (strings[i] == s) return i;
    }
    strings.push_back(s);
    return strings.size() - 1;
  };
  const auto period = static_cast<uint64_t>(1'000'000'000 / kProfileHz);
  std::string out;
  auto valueType = [&](int field, uint64_t type, uint64_t unit) {
    std::string vt;
    IntField(vt, 1, type);
    IntField(vt, 2, unit);
    BytesField(out, field, vt);
  };
  valueType(1, 1, 2);  // samples/count
  valueType(1, 3, 4);  // cpu/nanoseconds

  // Identical stacks become one sample; every address one location.
  std::map<std::vector<uint64_t>, uint64_t> stacks;
  std::map<uint64_t, uint64_t> locations;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<uint64_t> ids;
    for (uint32_t f = 0; f < buf[i].depth; ++f) {
      auto [it, added] = locations.try_emplace(buf[i].pc[f], locations.size() + 1);
      ids.push_back(it->second);
    }
    ++stacks[ids];
  }
  for (const auto& [ids, n] : stacks) {
    std::string sample;
    BytesField(sample, 1, Packed(ids));
    BytesField(sample, 2, Packed({n, n * period}));
    BytesField(out, 2, sample);
  }
  std::vector<Mapping> mappings = ExecutableMappings();
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    std::string m;
    IntField(m, 1, i + 1);
    IntField(m, 2, mappings[i].start);
    IntField(m, 3, mappings[i].limit);
    IntField(m, 4, mappings[i].offset);
    IntField(m, 5, stringId(mappings[i].file));
    BytesField(out, 3, m);
  }
  for (const auto& [address, id] : locations) {
    std::string l;
    IntField(l, 1, id);
    for (std::size_t i = 0; i < mappings.size(); ++i) {
      if (address >= mappings[i].start && address < mappings[i].limit) {
        IntField(l, 2, i + 1);
        break;
      }
    }
    IntField(l, 3, address);
    BytesField(out, 4, l);
  }
  for (const std::string& s : strings) BytesField(out, 6, s);
  IntField(out, 9, static_cast<uint64_t>(startNanos));
  IntField(out, 10, static_cast<uint64_t>(durationNanos));
  std::string period_type;
  IntField(period_type, 1, 3);
  IntField(period_type, 2, 4);
  BytesField(out, 11, period_type);
  IntField(out, 12, period);
  return out;
}

base::Result<std::string> Gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail(base::Error("gzip: cannot start the compressor"));
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail(base::Error("gzip: compression failed"));
  return out;
}

int64_t NowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

base::Result<std::string> CollectCpuProfile(std::chrono::milliseconds length) {
  if (profiling.exchange(true)) return base::Fail(base::Error("cpu profiling already in use"));
  struct Release {
    ~Release() { profiling.store(false); }
  } release;

  const std::size_t bytes = kMaxSamples * sizeof(Sample);
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return base::Fail(base::Error::FromErrno("cpu profile buffer"));
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{mem, bytes};
  taken.store(0);
  samples.store(static_cast<Sample*>(mem), std::memory_order_release);

  struct sigaction action {
  }, previous{};
  action.sa_sigaction = OnProf;
  // SA_RESTART: other threads' blocking calls go on instead of failing with EINTR.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPROF, &action, &previous) != 0) {
    samples.store(nullptr);
    return base::Fail(base::Error::FromErrno("sigaction SIGPROF"));
  }
  const long usec = 1'000'000 / kProfileHz;
  itimerval timer{{0, usec}, {0, usec}}, previousTimer{};
  const int64_t start = NowNanos();
  const bool timing = ::setitimer(ITIMER_PROF, &timer, &previousTimer) == 0;
  const int timerErr = errno;
  if (timing) std::this_thread::sleep_for(length);

  // Stop the timer; then, before the previous handler (perhaps the default, which ends the
  // process) comes back, let signals still pending arrive here and handlers still running
  // end, so the buffer is read alone.
  if (timing) ::setitimer(ITIMER_PROF, &previousTimer, nullptr);
  samples.store(nullptr, std::memory_order_release);
  for (int i = 0; i < 100; ++i) {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (!sigismember(&pending, SIGPROF) && inHandler.load(std::memory_order_acquire) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (inHandler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  ::sigaction(SIGPROF, &previous, nullptr);
  if (!timing) return base::Fail(base::Error::FromErrno(timerErr, "setitimer ITIMER_PROF"));

  const std::size_t count = std::min(taken.load(), kMaxSamples);
  return Gzip(Encode(static_cast<const Sample*>(mem), count, start, NowNanos() - start));
}

}  // namespace morvex::perfmon
