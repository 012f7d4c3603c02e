#include "base/zipfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/zipfile_test_support.h"

namespace morvex::zipfile {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  std::optional<unsigned> unixMode;  // full st_mode; none: DOS attributes only
  bool dir = false;
};

void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.unixMode) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       *e.unixMode << 16);
    } else {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS,
                                       e.dir ? 0x10 : 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zipfile_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "outside" / "dest");
    dest_ = base_ / "outside" / "dest";
    zip_ = (base_ / "a.zip").string();
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    fs::remove_all(base_);
  }
  // Everything under outside/ other than dest/ itself.
  std::vector<std::string> Outside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_ / "outside")) {
      if (e.path() != dest_) names.push_back(e.path().filename());
    }
    return names;
  }
  fs::path base_, dest_;
  std::string zip_;
  mode_t oldMask_;
};

TEST_F(UnzipTest, ExtractsFilesDirectoriesAndMaskedModes) {
  MakeZip(zip_, {
                    {"bin/", "", S_IFDIR | 0777, true},
                    {"bin/run.sh", "#!/bin/sh\n", S_IFREG | 04755},
                    {"conf/deep/config.json", "{}", S_IFREG | 0600},
                    {"README", "plain", std::nullopt},
                    {"docs/", "", std::nullopt, true},
                    {"./here.txt", "dot", S_IFREG | 0640},
                });
  ASSERT_TRUE(Unzip(zip_, dest_, true));
  EXPECT_EQ(Read(dest_ / "bin" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(dest_ / "bin" / "run.sh"), 0755u);  // no setuid bit
  EXPECT_EQ(Mode(dest_ / "bin"), 0755u);             // never 0777
  EXPECT_EQ(Read(dest_ / "conf" / "deep" / "config.json"), "{}");
  EXPECT_EQ(Mode(dest_ / "conf" / "deep" / "config.json"), 0600u);
  EXPECT_EQ(Mode(dest_ / "conf" / "deep"), 0755u);
  EXPECT_EQ(Mode(dest_ / "README"), 0644u);
  EXPECT_TRUE(fs::is_directory(dest_ / "docs"));
  EXPECT_EQ(Read(dest_ / "here.txt"), "dot");
  EXPECT_TRUE(Outside().empty());
}

TEST_F(UnzipTest, ExistingFilesAreTruncatedButLinksNeverFollowed) {
  std::ofstream(dest_ / "keep") << "a much longer old content";
  chmod((dest_ / "keep").c_str(), 0600);
  MakeZip(zip_, {{"keep", "new", S_IFREG | 0755}});
  ASSERT_TRUE(Unzip(zip_, dest_, false));
  EXPECT_EQ(Read(dest_ / "keep"), "new");
  EXPECT_EQ(Mode(dest_ / "keep"), 0600u);  // stored modes apply to new files only

  std::ofstream(base_ / "outside" / "victim") << "untouched";
  fs::create_symlink(base_ / "outside" / "victim", dest_ / "link");
  MakeZip(zip_, {{"link", "overwritten", S_IFREG | 0644}});
  auto r = Unzip(zip_, dest_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ELOOP);
  EXPECT_EQ(Read(base_ / "outside" / "victim"), "untouched");
}

TEST_F(UnzipTest, RefusedEntryStopsExtractionWithEarlierEntriesWritten) {
  struct Case {
    Entry bad;
    std::string why;
  };
  const Case cases[] = {
      {{"../evil", "x", S_IFREG | 0644}, "path leads outside the destination"},
      {{"sub/../../evil", "x", S_IFREG | 0644}, "path leads outside the destination"},
      {{"sub/../", "", S_IFDIR | 0755, true}, "path leads outside the destination"},
      {{"/tmp/evil", "x", S_IFREG | 0644}, "absolute path"},
      {{"..\\evil", "x", S_IFREG | 0644}, "backslash in name"},
      {{"evil", "../victim", S_IFLNK | 0777}, "symbolic link"},
      {{"sub/evil", "/etc/passwd", S_IFLNK | 0777}, "symbolic link"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    MakeZip(zip_, {{"first.txt", "1", S_IFREG | 0644}, c.bad, {"after.txt", "2", S_IFREG | 0644}});
    auto r = Unzip(zip_, dest_, false);
    ASSERT_FALSE(r) << c.bad.name;
    EXPECT_EQ(r.error().Message(), "refusing zip entry \"" + c.bad.name + "\": " + c.why);
    EXPECT_EQ(Read(dest_ / "first.txt"), "1") << c.bad.name;
    EXPECT_FALSE(fs::exists(dest_ / "after.txt")) << c.bad.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "evil"))) << c.bad.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "sub" / "evil"))) << c.bad.name;
    EXPECT_TRUE(Outside().empty()) << c.bad.name;
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST_F(UnzipTest, TheDestinationItselfIsMadeByADirectoryEntryButNeverReplacedByAFile) {
  fs::remove_all(dest_);
  for (const char* name : {".", "./."}) {
    SCOPED_TRACE(name);
    MakeZip(zip_, {{name, "x", S_IFREG | 0644}});
    auto r = Unzip(zip_, dest_, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              std::string("refusing zip entry \"") + name + "\": names the destination itself");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_)));
  }
  MakeZip(zip_, {{"./", "", S_IFDIR | 0755, true}});
  ASSERT_TRUE(Unzip(zip_, dest_, false));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest_)));
}

TEST_F(UnzipTest, NothingIsWrittenThroughADirectoryLinkInsideTheDestination) {
  fs::create_directories(base_ / "outside" / "elsewhere");
  fs::create_directory_symlink(base_ / "outside" / "elsewhere", dest_ / "sub");
  const Entry cases[] = {
      {"sub/evil", "x", S_IFREG | 0644},
      {"sub/deeper/evil", "x", S_IFREG | 0644},
      {"sub/newdir/", "", S_IFDIR | 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeZip(zip_, {c});
    auto r = Unzip(zip_, dest_, false);
    if (!c.dir) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("sub"), std::string::npos) << r.error().Message();
    }
    EXPECT_TRUE(fs::is_empty(base_ / "outside" / "elsewhere"));
  }
  // A link given as the destination itself is the caller's choice and is followed.
  fs::create_directory_symlink(base_ / "outside" / "elsewhere", base_ / "linked-dest");
  MakeZip(zip_, {{"in/file", "ok", S_IFREG | 0644}});
  ASSERT_TRUE(Unzip(zip_, (base_ / "linked-dest").string(), false));
  EXPECT_EQ(Read(base_ / "outside" / "elsewhere" / "in" / "file"), "ok");
}

TEST_F(UnzipTest, CancellationAndDeadlineAreLookedAtBeforeEachEntry) {
  MakeZip(zip_, {{"a", "1", S_IFREG | 0644}, {"b", "2", S_IFREG | 0644}});
  std::stop_source stop;
  stop.request_stop();
  auto canceled = UnzipContext(base::Context(stop.get_token()), zip_, dest_, false);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled()));
  EXPECT_EQ(canceled.error().Message(), "context canceled");
  EXPECT_TRUE(fs::is_empty(dest_));

  auto late =
      UnzipContext(base::Context::WithTimeout(-std::chrono::seconds(1)), zip_, dest_, false);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_TRUE(fs::is_empty(dest_));
}

// A stop while an entry is being copied (into a FIFO, read here) ends the copy and removes
// what it wrote; the entries before it stay.
TEST_F(UnzipTest, AStopDuringAnEntrysCopyEndsItAndRemovesWhatItWrote) {
  constexpr uint64_t kBig = uint64_t{3} << 30;
  ASSERT_TRUE(testsupport::WriteHandZip(
      zip_, {{.name = "first", .data = "1"}, {.name = "big", .zeros = kBig}}));
  ASSERT_EQ(::mkfifo((dest_ / "big").c_str(), 0644), 0);
  std::stop_source stop;
  auto unzipped = std::async(std::launch::async, [&] {
    return UnzipContext(base::Context(stop.get_token()), zip_, dest_, false);
  });
  const auto copied = testsupport::DrainFifo(dest_ / "big", [&] { stop.request_stop(); });
  auto stopped = unzipped.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled()));
  ASSERT_TRUE(copied);
  EXPECT_LT(*copied, kBig);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "big")));
  EXPECT_EQ(Read(dest_ / "first"), "1");
}

// An entry that fails while it is copied (here its checksum, found at its end) leaves no file.
TEST_F(UnzipTest, AnEntryThatFailsLeavesNoFile) {
  ASSERT_TRUE(testsupport::WriteHandZip(
      zip_, {{.name = "first", .data = "1"},
             {.name = "bad", .data = std::string(300000, 'x'), .badCrc = true},
             {.name = "zeros", .zeros = 3 << 20}}));
  auto r = Unzip(zip_, dest_.string(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("read zip entry bad"), std::string::npos)
      << r.error().Message();
  EXPECT_FALSE(fs::exists(dest_ / "bad"));
  EXPECT_EQ(Read(dest_ / "first"), "1");
  // The hand-written archive itself is sound.
  ASSERT_TRUE(testsupport::WriteHandZip(zip_, {{.name = "zeros", .zeros = (3 << 20) + 5}}));
  ASSERT_TRUE(Unzip(zip_, dest_.string(), false));
  EXPECT_EQ(Read(dest_ / "zeros"), std::string((3 << 20) + 5, '\0'));
}

TEST_F(UnzipTest, BadArchives) {
  auto missing = Unzip((base_ / "missing.zip").string(), dest_, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("missing.zip"), std::string::npos);

  std::ofstream(zip_) << "this is not a zip archive at all";
  EXPECT_FALSE(Unzip(zip_, dest_, false));
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(UnzipTest, EntryNamesAreCleanedAndFileEntryNamesLeaveDirectoriesOut) {
  MakeZip(zip_, {{"./config.json", "{}", 0100644},
                 {"bin/", "", std::nullopt, true},
                 {"bin//run", "x", 0100755},
                 {"dosdir", "", std::nullopt, true},
                 {"unixdir", "", 040755}});
  auto names = FileEntryNames(zip_);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"config.json", "bin/run"}));
  auto all = EntryNames(zip_);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<std::string>{"config.json", "bin", "bin/run", "dosdir", "unixdir"}));

  std::ofstream(zip_) << "not a zip";
  EXPECT_FALSE(FileEntryNames(zip_));
  EXPECT_FALSE(EntryNames(zip_));
}

TEST_F(UnzipTest, PeekFindsOneFileEntryByItsCleanedName) {
  MakeZip(zip_, {
                    {"config.json/", "", S_IFDIR | 0755, true},  // a directory never matches
                    {"sub/config.json", "nested", S_IFREG | 0644},
                    {".//config.json", "top", S_IFREG | 0644},
                    {"big", std::string(100, 'x'), S_IFREG | 0644},
                });
  struct Case {
    std::string name;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"config.json", "top"},          {"./config.json", "top"}, {"sub/config.json", "nested"},
      {"sub/./config.json", "nested"}, {"other.json", ""},       {"sub", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PeekFileContext(base::Context(), zip_, c.name, 1 << 20);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Errno(), ENOENT);
      EXPECT_FALSE(got.error().Is(ErrFormat()));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(PeekFileContext(base::Context(), zip_, "big", 100).value_or(""), std::string(100, 'x'));
  auto big = PeekFileContext(base::Context(), zip_, "big", 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "zip entry big is larger than 99 bytes");
  EXPECT_TRUE(fs::is_empty(dest_));  // nothing extracted
}

TEST_F(UnzipTest, PeekTellsNonArchivesAndMissingFilesApartAndHonoursTheContext) {
  const std::string text = (base_ / "text.zip").string();
  const std::string empty = (base_ / "empty.zip").string();
  std::ofstream(text) << "this is not a zip archive at all, only some text";
  std::ofstream(empty).flush();
  for (const auto& p : {text, empty}) {
    SCOPED_TRACE(p);
    auto got = PeekFileContext(base::Context(), p, "config.json", 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrFormat())) << got.error().Message();
  }
  auto missing = PeekFileContext(base::Context(), (base_ / "none.zip").string(), "a", 10);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrFormat()));
  EXPECT_NE(missing.error().Message().find("none.zip"), std::string::npos);

  MakeZip(zip_, {{"a", "1", S_IFREG | 0644}});
  std::stop_source stop;
  stop.request_stop();
  auto canceled = PeekFileContext(base::Context(stop.get_token()), zip_, "a", 10);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace morvex::zipfile
