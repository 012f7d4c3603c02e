#include "service/logger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.h"

namespace morvex::service {
namespace {

TEST(SprintTest, BlanksOnlyBetweenNonTextNeighbours) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2, 3), "1 2 3");
  EXPECT_EQ(Sprint("n=", 1, 2, "x", 3), "n=1 2x3");
  EXPECT_EQ(Sprint(true, std::string("s"), false),
            "trues"
            "false");
  EXPECT_EQ(Sprint(base::Error("boom"), 7), "boom 7");
}

TEST(ConsoleLoggerTest, PrefixTimeAndOneLineEnd) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  consoleLogger logger(f);
  EXPECT_TRUE(logger.Info("started ", 3));
  EXPECT_TRUE(logger.Warningf("disk {}%", 91));
  EXPECT_TRUE(logger.Error("already ends\n"));
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  EXPECT_TRUE(RE2::FullMatch(text,
                             "I: \\d\\d:\\d\\d:\\d\\d started 3\n"
                             "W: \\d\\d:\\d\\d:\\d\\d disk 91%\n"
                             "E: \\d\\d:\\d\\d:\\d\\d already ends\n"))
      << text;
}

class SysLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syslog_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/log";
    server_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(bind(server_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  void TearDown() override {
    server_.Reset();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Receive() {
    pollfd p{server_.Get(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    char buf[2048];
    ssize_t n = recv(server_.Get(), buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  std::string dir_, path_;
  base::UniqueFd server_;
};

TEST_F(SysLoggerTest, SendsOneMessagePerCallWithItsSeverity) {
  auto logger = NewSysLogger("morvex", nullptr, {dir_ + "/missing", path_});
  ASSERT_TRUE(logger.has_value()) << logger.error().Message();
  ASSERT_TRUE((*logger)->Error("failed ", 2, 3));
  ASSERT_TRUE((*logger)->Warningf("low {}", "disk"));
  ASSERT_TRUE((*logger)->Info("hello\n"));

  std::string pid = std::to_string(getpid());
  RE2 stamp("<(\\d)>[A-Z][a-z][a-z] [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d morvex\\[" + pid +
            "\\]: (.*)\n");
  struct Want {
    const char* priority;
    const char* text;
  };
  for (const Want& w : {Want{"3", "failed 2 3"}, Want{"4", "low disk"}, Want{"6", "hello"}}) {
    std::string got = Receive();
    std::string priority, text;
    ASSERT_TRUE(RE2::FullMatch(got, stamp, &priority, &text)) << got;
    EXPECT_EQ(priority, w.priority);
    EXPECT_EQ(text, w.text);
  }
}

TEST_F(SysLoggerTest, UnreachableLogAndFailedSends) {
  auto none = NewSysLogger("morvex", nullptr, {dir_ + "/missing"});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find("missing"), std::string::npos) << none.error().Message();

  base::Chan<base::Error> errs(4);
  auto logger = NewSysLogger("morvex", &errs, {path_});
  ASSERT_TRUE(logger.has_value());
  // The log service goes away: the send fails, is returned and queued.
  server_.Reset();
  unlink(path_.c_str());
  auto sent = (*logger)->Info("lost");
  ASSERT_FALSE(sent.has_value());
  auto queued = errs.TryRecv();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->Message(), sent.error().Message());
}

}  // namespace
}  // namespace morvex::service
