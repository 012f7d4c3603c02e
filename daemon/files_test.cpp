#include "daemon/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/run.h"

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/daemon_files_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(ParsePidTest, PlainUnsignedDecimalOnly) {
  const struct {
    const char* text;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"1234", 1234}, {"+1234", 1234},    {"01234", 1234}, {"4294967295", 4294967295u},
      {"1234\n", {}}, {"4294967296", {}}, {"", {}},        {"+", {}},
      {" 1234", {}},  {"-1", {}},         {"12a", {}},     {"++1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << '"' << c.text << '"';
}

TEST(ExtraConfTest, TheIntervalOnceAsAWholeNumber) {
  const struct {
    std::string text;
    std::optional<uint64_t> interval;
  } cases[] = {
      {R"({"heart_beat_interval": 60, "other": [1, {"heart_beat_interval": 5}]})", 60},
      {"[60]", 60},
      {" \t\r\n{\"heart_beat_interval\":4294967295}\n", 4294967295u},
      {"{}", {}},
      {R"({"heart_beat_interval": -5})", {}},
      {R"({"heart_beat_interval": "60"})", {}},
      {R"({"heart_beat_interval": 60.5})", {}},
      {R"({"heart_beat_interval": 6e1})", {}},
      {R"({"heart_beat_interval": 60, "heart_beat_interval": 60})", {}},
      {R"({"heart_beat_interval": 60,})", {}},
      {R"({"heart_beat_interval": 60} x)", {}},
      {R"({"heart_beat_interval": [60]})", {}},
      {R"({"HEART_BEAT_INTERVAL": 60})", {}},
      {"[60, 70]", {}},
      {"[[60]]", {}},
      {"[]", {}},
      {"60", {}},
      {"", {}},
      // 0 would loop without pause; above 32 bits is no sane interval.
      {R"({"heart_beat_interval": 0})", {}},
      {R"({"heart_beat_interval": 4294967296})", {}},
      {R"({"heart_beat_interval": 18446744073709551616})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_extra_conf(c.text), c.interval) << c.text;
}

TEST(ExtraConfTest, NestingDeeperThan128IsInvalid) {
  auto nested = [](int depth) {
    return "{\"heart_beat_interval\": 7, \"x\": " + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(parse_extra_conf(nested(128)), 7u);
  EXPECT_EQ(parse_extra_conf(nested(129)), std::nullopt);
  EXPECT_EQ(parse_extra_conf(std::string(100000, '[')), std::nullopt);
}

TEST(ReadSmallFileTest, RegularSmallUtf8FilesOnly) {
  TempDir dir;
  EXPECT_EQ(read_small_file(dir.File("a", "2.2.3.704")).value_or("?"), "2.2.3.704");
  EXPECT_EQ(read_small_file(dir.File("big", std::string(kMaxSmallFile, 'x'))).value_or("?").size(),
            kMaxSmallFile);
  EXPECT_FALSE(read_small_file(dir.File("bigger", std::string(kMaxSmallFile + 1, 'x'))));
  EXPECT_FALSE(read_small_file(dir.File("latin1", "\xe9t\xe9")));
  EXPECT_FALSE(read_small_file(dir.Path() + "/missing"));
  EXPECT_FALSE(read_small_file(dir.Path())) << "a directory";

  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_small_file(fifo)) << "refused at once, not waited on";
  const std::string zero = dir.Path() + "/zero";
  fs::create_symlink("/dev/zero", zero);
  EXPECT_FALSE(read_small_file(zero));
  const std::string link = dir.Path() + "/link";
  fs::create_symlink(dir.Path() + "/a", link);
  EXPECT_TRUE(read_small_file(link));
  EXPECT_FALSE(read_small_file(link, /*noFollow=*/true));
}

TEST(ReadHeartBeatIntervalTest, FromTheSettingsFileInTheDirectory) {
  TempDir dir;
  EXPECT_EQ(read_heart_beat_interval(dir.Path()), std::nullopt);
  dir.File("extra_conf.json", R"({"heart_beat_interval": 60})");
  EXPECT_EQ(read_heart_beat_interval(dir.Path()), 60u);
}

TEST(InstanceLockTest, HeldOnceAndTakenAgainAfterwards) {
  TempDir dir;
  const std::string path = dir.Path() + "/lock";
  {
    auto first = acquire_instance_lock(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->acquired);
    auto second = acquire_instance_lock(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->acquired) << "another open file description holds it";
  }
  auto again = acquire_instance_lock(path);
  ASSERT_TRUE(again) << "a left-over lock file is opened read-only";
  EXPECT_TRUE(again->acquired);
  EXPECT_FALSE(acquire_instance_lock(dir.Path() + "/no/such/dir/lock"));
  auto directory = acquire_instance_lock(dir.Path());
  ASSERT_FALSE(directory) << "only a regular file is a lock file";
  EXPECT_EQ(directory.error().Message(), "open " + dir.Path() + ": not a regular file");
}

}  // namespace
}  // namespace morvex::daemon
