#include "agent/checkospanic/checkospanic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::checkospanic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kMetricsPath[] = "/tarsk/api/metrics";

// The dump directory name for a crash `ago` before now, local time.
std::string DirName(std::chrono::seconds ago, const std::string& prefix = "127.0.0.1-") {
  time_t t = std::time(nullptr) - static_cast<time_t>(ago.count());
  struct tm parts {};
  ::localtime_r(&t, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H:%M:%S", &parts);
  return prefix + buf;
}

// lines 1..n as "line <i>", with extra lines put at given places.
std::string Numbered(int n, const std::map<int, std::string>& at = {}) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    auto it = at.find(i);
    out += (it != at.end() ? it->second : "line " + std::to_string(i)) + "\n";
  }
  return out;
}

// Raw inflate of the base64 text: the bytes, and whether a final block was seen.
std::pair<std::string, bool> Inflate(const std::string& b64) {
  auto raw = base::Base64Decode(b64);
  EXPECT_TRUE(raw);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(raw->data());
  z.avail_in = static_cast<uInt>(raw->size());
  int rc = Z_OK;
  char buf[4096];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (z.avail_in == 0 && rc == Z_OK && z.avail_out != 0) break;
  }
  bool ended = rc == Z_STREAM_END;
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return {out, ended};
}

class CheckOsPanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("checkospanic_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "crash");
    paths_.dumpDir = (root_ / "crash").string();
    paths_.kdumpConf = (root_ / "kdump.conf").string();
    log::GetLogger().SetOutput(log_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A dump directory with its kernel log.
  std::string Dump(const std::string& name, const std::string& dmesg) {
    fs::create_directories(root_ / "crash" / name);
    std::string path = (root_ / "crash" / name / kDmesgFile).string();
    std::ofstream(path) << dmesg;
    return path;
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (root_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  fs::path root_;
  Paths paths_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

TEST_F(CheckOsPanicTest, TheNewestMatchingDirectoryWins) {
  const std::string older = "127.0.0.1-2024-05-06-07:08:09";
  const std::string newer = "127.0.0.1-2024-05-06-09:00:00";
  Dump(older, "x");
  Dump(newer, "x");
  Dump("host-b-2024-05-06-09:00:00", "x");     // the same time, later in name order
  Dump("2024-05-07-09:00:00", "x");            // only the date and time
  Dump("127.0.0.1-2024-02-30-09:00:00", "x");  // no such day
  Dump("127.0.0.1-2024-05-06-09:00:00.bak", "x");
  std::ofstream(root_ / "crash" / "127.0.0.1-2024-05-08-09:00:00") << "a file";
  fs::create_directory_symlink(root_ / "crash" / older,
                               root_ / "crash" / "link-2024-05-09-09:00:00");
  Vmcore v = FindLocalVmcoreDmesg(log::GetLogger(), paths_);
  EXPECT_EQ(v.dirName, newer);
  EXPECT_EQ(v.path, paths_.dumpDir + "/" + newer + "/vmcore-dmesg.txt");
  struct tm t {};
  t.tm_year = 124, t.tm_mon = 4, t.tm_mday = 6, t.tm_hour = 9, t.tm_isdst = -1;
  EXPECT_EQ(v.crashTime, static_cast<int64_t>(::mktime(&t)));
  EXPECT_EQ(log_->Count("parse time from vmcore directory name failed"), 1u) << log_->Text();
  EXPECT_NE(log_->Text().find("127.0.0.1-2024-02-30-09:00:00"), std::string::npos);

  // Nothing matching, no directory, a directory that cannot be listed.
  fs::remove_all(root_ / "crash");
  fs::create_directories(root_ / "crash" / "plain");
  EXPECT_TRUE(FindLocalVmcoreDmesg(log::GetLogger(), paths_).path.empty());
  fs::remove_all(root_ / "crash");
  EXPECT_TRUE(FindLocalVmcoreDmesg(log::GetLogger(), paths_).path.empty());
  EXPECT_EQ(log_->Count("kdump directory not exist"), 1u);
  std::ofstream(root_ / "crash") << "not a directory";
  EXPECT_TRUE(FindLocalVmcoreDmesg(log::GetLogger(), paths_).path.empty());
  EXPECT_EQ(log_->Count("read kdump directory failed"), 1u);
}

TEST_F(CheckOsPanicTest, KdumpConfPathLines) {
  fs::create_directories(root_ / "dumps" / "h-2024-05-06-07:08:09");
  const std::string dumps = (root_ / "dumps").string();
  struct Case {
    std::string conf;
    bool moved;
  } cases[] = {
      {"path /data/crash\npath " + dumps + "\n", true},
      {"path   " + dumps + "  \r\n", true},
      {"path " + dumps + " extra\n", false},
      {"  path " + dumps + "\n", false},
      {"#path " + dumps + "\npaths " + dumps + "\n", false},
  };
  for (const Case& c : cases) {
    Write("kdump.conf", c.conf);
    Vmcore v = FindLocalVmcoreDmesg(log::GetLogger(), paths_);
    EXPECT_EQ(!v.path.empty(), c.moved) << c.conf;
  }
  // A FIFO as the configuration is passed over without waiting for a writer.
  fs::remove(paths_.kdumpConf);
  ASSERT_EQ(::mkfifo(paths_.kdumpConf.c_str(), 0600), 0);
  EXPECT_TRUE(FindLocalVmcoreDmesg(log::GetLogger(), paths_).path.empty());
}

TEST_F(CheckOsPanicTest, PanicLineRipAndCallTrace) {
  const std::string panic =
      "[  123.456789] BUG: unable to handle kernel NULL pointer dereference at 0000000000000008";
  const std::string log = Numbered(
      40, {{10, panic},
           {12, "RIP: 0010:[<ffffffffc06a1234>] [<ffffffffc06a1234>] foo_bar+0x1d/0x40 [mod]"},
           {14, "Call Trace:"},
           {15, " [<ffffffff8107a1b2>] ? do_one.initcall+0x52/0x1b0"},
           {16, " [<ffffffff810f2c3e>] load_module+0x1e/0x90"},
           {20, "[  1.2] CALL TRACE: again"}});
  auto parsed = ParseVmcore(log::GetLogger(), Write("dmesg", log));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->panicText,
            "BUG: unable to handle kernel NULL pointer dereference at 0000000000000008");
  EXPECT_EQ(parsed->rip, "foo_bar+0x1d");
  // The call trace ends at its first broken line, the instruction pointer being found.
  EXPECT_EQ(parsed->callTrace,
            " [<ffffffff8107a1b2>] ? do_one.initcall+0x52/0x1b0\n"
            " [<ffffffff810f2c3e>] load_module+0x1e/0x90");
  // Every line is kept: 10 before and with the panic line, 30 after it.
  EXPECT_EQ(parsed->rawContent, log.substr(0, log.size() - 1));

  // Without an instruction pointer a second "call trace:" line ends the search; it and the
  // lines after it are still kept.
  const std::string second = Numbered(30, {{5, "Kernel panic - not syncing: Fatal exception"},
                                           {6, "call Trace:"},
                                           {7, "  bar+0x1/0x2"},
                                           {8, "broken"},
                                           {9, "CALL TRACE:"},
                                           {10, "  baz+0x1/0x2"}});
  parsed = ParseVmcore(log::GetLogger(), Write("dmesg2", second));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->panicText, "Kernel panic - not syncing: Fatal exception");
  EXPECT_EQ(parsed->rip, "");
  EXPECT_EQ(parsed->callTrace, "  bar+0x1/0x2");
  EXPECT_EQ(parsed->rawContent, second.substr(0, second.size() - 1));

  // A time-stamped panic line, the first text of the table found in it.
  const std::string stamped = "2024-05-06 07:08:09.123+0800 SysRq : Trigger a crash";
  parsed = ParseVmcore(log::GetLogger(), Write("dmesg3", "a\r\n" + stamped + "\r\nb\r\n"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->panicText, "SysRq : Trigger a crash");
  EXPECT_EQ(parsed->rawContent, "a\n" + stamped + "\nb");
}

TEST_F(CheckOsPanicTest, KeptLinesAroundALatePanicLine) {
  const std::string log = Numbered(1000, {{500, "Oops: 0002 [#1] SMP"}});
  auto parsed = ParseVmcore(log::GetLogger(), Write("dmesg", log));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->panicText, "Oops: 0002 [#1] SMP");
  std::vector<std::string> lines;
  std::stringstream in(parsed->rawContent);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 301");
  EXPECT_EQ(lines[199], "Oops: 0002 [#1] SMP");
  EXPECT_EQ(lines.back(), "line 800");
}

TEST_F(CheckOsPanicTest, FilesWithoutAPanicLineTooLongOrNotRegular) {
  auto none = ParseVmcore(log::GetLogger(), Write("none", Numbered(50)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "panic info not found");

  // A line over 64 KiB stops the reading: before the panic line there is none, after it the
  // lines read so far are used.
  std::string longLine(70 * 1024, 'x');
  EXPECT_FALSE(ParseVmcore(log::GetLogger(), Write("long1", longLine + "\nOops: late\n")));
  auto cut =
      ParseVmcore(log::GetLogger(), Write("long2", "Oops: early\nnext\n" + longLine + "\nnever\n"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->rawContent, "Oops: early\nnext");

  // A FIFO is refused at once, a missing file too.
  std::string fifo = (root_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto refused = ParseVmcore(log::GetLogger(), fifo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "open " + fifo + ": not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(ParseVmcore(log::GetLogger(), (root_ / "missing").string()));
  EXPECT_EQ(log_->Count("open vmcore dmesg file failed: "), 2u);
}

TEST_F(CheckOsPanicTest, CompressedContentInflatesWithoutAFinalBlock) {
  EXPECT_EQ(compressFlate("").value(), "");
  for (const std::string& text :
       {std::string("a"), Numbered(300), std::string(200000, 'z') + Numbered(2000)}) {
    auto b64 = compressFlate(text);
    ASSERT_TRUE(b64);
    EXPECT_EQ(b64->size() % 4, 0u);
    auto [inflated, ended] = Inflate(*b64);
    EXPECT_EQ(inflated, text);
    EXPECT_FALSE(ended);
    // The stream ends with the empty stored block of the sync flush.
    auto raw = base::Base64Decode(*b64);
    ASSERT_GE(raw->size(), 4u);
    EXPECT_EQ(raw->substr(raw->size() - 4), std::string("\x00\x00\xff\xff", 4));
  }
}

class ReportTest : public CheckOsPanicTest {
 protected:
  void SetUp() override {
    CheckOsPanicTest::SetUp();
    metadata_.ExportAddress();
    metadata_.SetBody("/latest/meta-data/instance-id", "i-panic");
    util::testsupport::UseTestServer(server_.HostPort(), server_.CA().CertPem());
    metrics::ResetCommonInfoForTest();
    server_.SetReply("POST", kMetricsPath, server::Reply(200));
  }
  void TearDown() override {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    CheckOsPanicTest::TearDown();
  }
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
  }

  metadata::FakeMetadataService metadata_;
  server::FakeServer server_;
};

TEST_F(ReportTest, ACrashOfTheLastDayIsReportedOnce) {
  const std::string log = Numbered(20, {{5, "[ 9.1] Kernel panic - not syncing: sysrq"},
                                        {7, "RIP: 0010:sysrq_handle+0x16/0x20"}});
  const std::string name = DirName(23h + 59min);
  Dump(DirName(24h + 1s, "host-"), log);
  Dump(name, log);
  ReportLastOsPanic(paths_);
  ASSERT_TRUE(server_.WaitForRequests(1));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.value("eventId", ""), "Linux-GuestOS-Panic");
  EXPECT_EQ(e.value("category", ""), "PANIC");
  EXPECT_EQ(e.value("subCategory", ""), "guestos");
  EXPECT_EQ(e.value("eventLevel", ""), "INFO");
  auto k = nlohmann::json::parse(e.value("keywords", ""), nullptr, false);
  EXPECT_EQ(k.value("rip", ""), "sysrq_handle+0x16");
  EXPECT_EQ(k.value("kernelPanicInfo", ""), "Kernel panic - not syncing: sysrq");
  EXPECT_EQ(k.value("vmcoreDir", ""), name);
  EXPECT_EQ(k.value("callTrace", "?"), "");
  std::string crash = name.substr(name.size() - 19);
  crash[10] = ' ';
  EXPECT_EQ(k.value("crashTime", ""), crash);
  EXPECT_EQ(k.value("crashTimeUTC", "").size(), 19u);
  EXPECT_FALSE(k.value("timeZone", "").empty());
  EXPECT_EQ(Inflate(k.value("rawContent", "")).first, log.substr(0, log.size() - 1));
  EXPECT_EQ(log_->Count("the latest vmcore file has reported"), 1u) << log_->Text();
}

TEST_F(ReportTest, OldMissingOrPanicFreeDumpsAreNotReported) {
  Dump(DirName(24h + 1s), Numbered(20, {{5, "Oops: x"}}));
  ReportLastOsPanic(paths_);
  EXPECT_EQ(log_->Count("the latest vmcore file is 24 hours ago, ignore it"), 1u);

  const std::string name = DirName(1h);
  fs::create_directories(root_ / "crash" / name);
  ReportLastOsPanic(paths_);
  EXPECT_EQ(log_->Count("vmcore dmesg file not exist" + paths_.dumpDir + "/" + name +
                        "/vmcore-dmesg.txt"),
            1u)
      << log_->Text();

  Dump(name, Numbered(20));
  ReportLastOsPanic(paths_);
  EXPECT_EQ(log_->Count("parse vmcore dmesg file failed: panic info not found"), 1u);

  fs::remove_all(root_ / "crash");
  fs::create_directories(root_ / "crash");
  ReportLastOsPanic(paths_);
  EXPECT_EQ(log_->Count("there is no vmcore file need report"), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server_.RequestsTo(kMetricsPath).empty());
}

}  // namespace
}  // namespace morvex::checkospanic
