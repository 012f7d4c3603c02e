#include "agent/taskengine/outputbuffer/outputbuffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/wraptask.h"
#include "common/process/process.h"

namespace morvex::outputbuffer {
namespace {

using namespace std::chrono_literals;

// size bytes, each its position mod 251, so that any shift or loss shows.
std::string Pattern(size_t size, size_t from = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

TEST(RingBufferTest, KeepsTheNewestBytesInOrderAndGrowsByDoubling) {
  struct Case {
    int32_t quota;
    std::vector<std::string> puts;
    std::string want;
  };
  for (const Case& c : {
           Case{10, {"abc"}, "abc"},
           Case{10, {"abcdefgh", "ijkl"}, "cdefghijkl"},
           Case{10, {"abcdefgh", "ijkl", "mn"}, "efghijklmn"},
           Case{10, {"abcdefghij", "k"}, "bcdefghijk"},
           Case{4, {"abcdefghij"}, "ghij"},  // one put larger than the quota
           Case{4, {"ab", "cdefghij"}, "ghij"},
           Case{0, {"abc", "d"}, ""},
           Case{-5, {"abc"}, ""},
       }) {
    RingBuffer ring(c.quota);
    std::string all;
    for (const auto& p : c.puts) {
      ring.Put(p);
      all += p;
    }
    EXPECT_EQ(ring.Get(), c.want) << all << " into " << c.quota;
    EXPECT_LE(ring.Capacity(), std::max(c.quota, 0));
  }
  RingBuffer ring(6000);
  ring.Put(Pattern(100));
  EXPECT_EQ(ring.Capacity(), 128);
  ring.Clear();
  EXPECT_EQ(ring.Get(), "");
  EXPECT_EQ(ring.Capacity(), 128);
  ring.Put(Pattern(20000));
  EXPECT_EQ(ring.Get(), Pattern(20000).substr(14000));
  EXPECT_EQ(ring.Capacity(), 6000);
}

// The plain store as it was, everything kept: the running reports read 2048 bytes a tick
// from the front while at most 6000 were sent, later ticks move 2048 bytes into the output
// kept for the final report, which takes the rest too and sends its last
// max(12000, quota) - sent bytes.
struct KeepEverything {
  std::string unread, kept;
  int64_t sent = 0;
  std::string Tick() {
    std::string piece = unread.substr(0, 2048);
    unread.erase(0, piece.size());
    if (sent <= 6000) {
      sent += static_cast<int64_t>(piece.size());
      return piece;
    }
    kept += piece;
    return "";
  }
  BoundedOutput::Rest Final(int32_t logQuota) {
    kept += unread;
    unread.clear();
    int64_t quota = std::max<int64_t>(std::max(logQuota, 12000) - sent, 0);
    int64_t size = static_cast<int64_t>(kept.size());
    if (size <= quota) return {kept, 0};
    return {kept.substr(static_cast<size_t>(size - quota)), size - quota};
  }
};

// The bounded store sends what the store that kept everything sent, piece by piece, and
// the same final bytes and dropped count.
TEST(BoundedOutputTest, ReportsWhatKeepingEverythingReported) {
  struct Case {
    std::string name;
    int32_t logQuota;
    std::vector<int64_t> steps;  // > 0: that many bytes written; 0: a tick
  };
  for (const Case& c : {
           Case{"all before the first tick", 0, {20000}},
           Case{"less than the quota", 0, {5000, 0, 3000}},
           Case{"ticks that keep up", 0, {3000, 0, 5000, 0, 0, 30000, 0, 0, 0}},
           Case{"the limit reached in the fourth tick", 20000, {7000, 0, 0, 0, 0, 0, 90000, 0}},
           Case{"a burst, then ticks", 20000, {200000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
           Case{"a large quota", 50000, {1000, 0, 200000, 0, 0, 0, 0, 70000}},
           Case{"small writes between ticks", 0, {700, 0, 1, 0, 2047, 0, 2049, 0, 6000, 0, 13000}},
           Case{"nothing", 0, {0, 0}},
       }) {
    SCOPED_TRACE(c.name);
    KeepEverything old;
    BoundedOutput now(6000 + 2048, std::max(c.logQuota, 12000));
    int64_t sent = 0, written = 0;
    int tick = 0;
    for (int64_t step : c.steps) {
      if (step > 0) {
        std::string data = Pattern(static_cast<size_t>(step), static_cast<size_t>(written));
        written += step;
        old.unread += data;
        ASSERT_TRUE(now.Write(data));
        continue;
      }
      std::string want = old.Tick();
      std::string got = sent <= 6000 ? now.ReadFront(2048) : "";
      sent += static_cast<int64_t>(got.size());
      EXPECT_EQ(got, want) << "tick " << ++tick;
    }
    BoundedOutput::Rest want = old.Final(c.logQuota);
    int64_t quota = std::max<int64_t>(std::max(c.logQuota, 12000) - sent, 0);
    BoundedOutput::Rest got = now.Since(sent, quota);
    EXPECT_EQ(got.dropped, want.dropped);
    EXPECT_EQ(got.bytes.size(), want.bytes.size());
    EXPECT_TRUE(got.bytes == want.bytes);
  }
}

class OutputBufferTest : public ::testing::Test {
 protected:
  void Write(int fd, const std::string& data) { ASSERT_TRUE(base::WriteAll(fd, data)); }
};

TEST_F(OutputBufferTest, HeadTailAndDroppedAtTheQuotaEdges) {
  struct Case {
    int32_t pre, post;
    size_t size;
    size_t tailFrom;  // where the kept tail starts
    int32_t dropped;
  };
  for (const Case& c : {
           Case{6000, 6000, 0, 0, 0},
           Case{6000, 6000, 5999, 5999, 0},
           Case{6000, 6000, 12000, 6000, 0},
           Case{6000, 6000, 12001, 6001, 1},
           Case{6000, 6000, 20000, 14000, 8000},
           Case{6000, 0, 7000, 7000, 1000},  // no tail: everything after the head is dropped
           Case{0, 100, 300, 200, 200},
       }) {
    OutputBuffer b;
    auto fd = b.Init(c.pre, c.post);
    ASSERT_TRUE(fd);
    std::string data = Pattern(c.size);
    Write(*fd, data);
    std::string head = data.substr(0, std::min<size_t>(c.pre, c.size));
    EXPECT_EQ(b.ReadAll(), head + data.substr(c.tailFrom)) << c.size;
    EXPECT_EQ(b.Dropped(), c.dropped) << c.size;
    EXPECT_EQ(b.ReadAll(), "") << "the tail is emptied, the head handed out";
    ASSERT_TRUE(b.Uninit());
    EXPECT_EQ(b.Dropped(), 0);
  }
}

TEST_F(OutputBufferTest, ReadPreHandsOutEachHeadByteOnce) {
  OutputBuffer b;
  auto fd = b.Init(6000, 6000);
  ASSERT_TRUE(fd);
  std::string data = Pattern(20000);
  Write(*fd, data.substr(0, 4000));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.size() < 4000 && std::chrono::steady_clock::now() < deadline) {
    got += b.ReadPre();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, data.substr(0, 4000));
  Write(*fd, data.substr(4000, 1000));
  EXPECT_EQ(b.ReadAll(), data.substr(4000, 1000));

  Write(*fd, data.substr(5000));
  EXPECT_EQ(b.ReadAll(), data.substr(5000, 1000) + data.substr(14000));
  EXPECT_EQ(b.ReadPre(), "") << "complete and handed out";
  Write(*fd, "more");
  EXPECT_EQ(b.ReadAll(), "more");
  EXPECT_EQ(b.Dropped(), 20004 - 12000);
}

TEST_F(OutputBufferTest, InitAndUninitTwice) {
  OutputBuffer b;
  auto first = b.Init(10, 10);
  auto second = b.Init(99, 99);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  Write(*first, Pattern(30));
  b.ReadAll();
  EXPECT_EQ(b.Dropped(), 10) << "the first quotas stay";
  EXPECT_TRUE(b.Uninit());
  auto again = b.Uninit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Uninited");
  // Reusable for the next run.
  auto fd = b.Init(5, 5);
  ASSERT_TRUE(fd);
  Write(*fd, "abc");
  EXPECT_EQ(b.ReadAll(), "abc");
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// No reader thread to be had: Init fails with the reason, keeps no descriptor and leaves
// the buffer uninitialised and reusable, whether new or used before.
TEST_F(OutputBufferTest, AReaderThatCannotStartLeavesTheBufferUninitialised) {
  for (bool usedBefore : {false, true}) {
    SCOPED_TRACE(usedBefore ? "used before" : "new");
    OutputBuffer b;
    if (usedBefore) {
      ASSERT_TRUE(b.Init(10, 10));
      ASSERT_TRUE(b.Uninit());
    }
    base::FailTaskStartsForTest(true);
    // The process's first refused start keeps a pipe of the unwinder's own open for good.
    (void)base::StartWithDefaultPanicHandler([] {});
    const size_t before = OpenDescriptors();
    auto fd = b.Init(10, 10);
    base::FailTaskStartsForTest(false);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Message(), "start the output reader: cannot start a task: " +
                                        std::string(std::strerror(EAGAIN)));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(b.ReadAll(), "");
    EXPECT_EQ(b.ReadPre(), "");
    EXPECT_EQ(b.Dropped(), 0);
    auto uninit = b.Uninit();
    ASSERT_FALSE(uninit);
    EXPECT_EQ(uninit.error().Message(), "Uninited");

    auto again = b.Init(10, 10);
    ASSERT_TRUE(again);
    Write(*again, "abc");
    EXPECT_EQ(b.ReadAll(), "abc");
  }
}

TEST_F(OutputBufferTest, ProcessOutputAndAGrandchildHoldingThePipe) {
  char tmpl[] = "/tmp/outputbuffer_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string pidFile = std::string(tmpl) + "/pid";

  OutputBuffer b;
  auto fd = b.Init(6000, 6000);
  ASSERT_TRUE(fd);
  process::ProcessCmd cmd;
  auto r = cmd.SyncRun("", "sh",
                       {"-c", "echo start; echo err >&2; sleep 300 & echo $! > " + pidFile +
                                  "; head -c 20000 /dev/zero | tr '\\0' x; echo end"},
                       process::Output::Fd(*fd), process::Output::Fd(*fd), {}, 10);
  EXPECT_EQ(r.exitCode, 0);
  // The grandchild still holds the write end: the final read takes what is there and
  // does not wait for it, nor does Uninit.
  auto start = std::chrono::steady_clock::now();
  std::string all = b.ReadAll();
  int32_t dropped = b.Dropped();
  EXPECT_TRUE(b.Uninit());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  std::string body = "start\nerr\n" + std::string(20000, 'x') + "end\n";
  EXPECT_EQ(all, body.substr(0, 6000) + body.substr(body.size() - 6000));
  EXPECT_EQ(dropped, static_cast<int32_t>(body.size()) - 12000);

  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  std::filesystem::remove_all(tmpl);
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Handed to the runner as its pipe: the buffer's own write end is released once the process
// has its copy, and the run waits after the process's end until the reader has met the end
// of the stream, or at most the pause while a descendant keeps the pipe open.
TEST_F(OutputBufferTest, TheRunnerWaitsForTheEndOfThePipe) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds pause;
    std::string want;
  };
  for (const Case& c : {
           // A pause far beyond the deadline below: only the end of the stream ends it.
           Case{"every writer gone", "echo a; (echo b) & echo c >&2", 90s, "a\nb\nc\n"},
           // The background shell writes once its parent has been reaped, then holds on.
           Case{"a descendant holds on",
                "echo early; (while kill -0 $$ 2>/dev/null; do :; done; echo late; sleep 3; "
                "echo too-late) & exit 0",
                200ms, "early\nlate\n"},
       }) {
    SCOPED_TRACE(c.name);
    OutputBuffer b;
    ASSERT_TRUE(b.Init(6000, 6000));
    process::ProcessCmd cmd;
    cmd.SetExitPauseForBenchmark(c.pause);
    auto run = std::async(std::launch::async, [&] {
      return cmd.SyncRun("", "sh", {"-c", c.script}, process::Output::Pipe(b),
                         process::Output::Pipe(b), {}, 0);
    });
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    // A background shell still holding on is in the child's process group: it goes with it.
    ::kill(-cmd.Pid(), SIGKILL);
    EXPECT_EQ(run.get().exitCode, 0);
    EXPECT_EQ(b.WriteEnd(), -1) << "released once the process had it";
    // The order of the two shells' lines is theirs to choose.
    EXPECT_EQ(SortedLines(b.ReadAll()), SortedLines(c.want));
    EXPECT_TRUE(b.Uninit());
  }
}

}  // namespace
}  // namespace morvex::outputbuffer
