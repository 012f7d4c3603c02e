#include "package_installer/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "package_installer/installer_test_support.h"
#include "package_installer/log.h"
#include "package_installer/pellon_path.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

// The process's log, set up once in a directory of its own, so the ERROR lines of the file
// operations can be read back.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Log::get().Initialise(dir_ / "morvex_installer.log", 30); }
  static std::string Text() { return ReadText(Log::get().GetFileName()); }

 private:
  TempDir dir_;
};
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

mode_t CreatedDirMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0755 & ~mask;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileUtils, Dirname) {
  struct Case {
    const char* path;
    const char* dir;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a"}, {"a", "."}, {"/", "/"}, {"a/b/", "a"}, {"", "."}, {"/a", "/"}}) {
    EXPECT_EQ(FileUtils::dirname(c.path), c.dir) << c.path;
  }
}

// fileExists looks at the path itself (lstat), IsFileExist through links (access).
TEST(FileUtils, FileExistsCountsDanglingLinks) {
  TempDir dir;
  WriteText(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string name;
    bool fileExists;
    bool isFileExist;
  };
  for (const Case& c : std::vector<Case>{{"file", true, true},
                                         {"", true, true},  // the directory itself
                                         {"dangling", true, false},
                                         {"link", true, true},
                                         {"missing", false, false}}) {
    std::string path = c.name.empty() ? dir.path() : dir / c.name;
    EXPECT_EQ(FileUtils::fileExists(path.c_str()), c.fileExists) << c.name;
    EXPECT_EQ(PellonPath::IsFileExist(path), c.isFileExist) << c.name;
  }
}

TEST(FileUtils, MkpathMakesEveryMissingComponent) {
  TempDir dir;
  FileUtils::mkpath((dir / "a/b/c").c_str());
  EXPECT_TRUE(IsDirectory(dir / "a/b/c"));
  EXPECT_EQ(ModeOf(dir / "a"), CreatedDirMode());
  EXPECT_EQ(ModeOf(dir / "a/b/c"), CreatedDirMode());

  // Repeated separators are kept in the text: /x//y makes /x and /x//y (the same place).
  FileUtils::mkpath((dir / "x//y").c_str());
  EXPECT_TRUE(IsDirectory(dir / "x/y"));

  // A file in the middle is passed over; what lies below it cannot be made.
  WriteText(dir / "file", "x");
  FileUtils::mkpath((dir / "file/sub").c_str());
  EXPECT_EQ(ReadText(dir / "file"), "x");
  EXPECT_FALSE(Exists(dir / "file/sub"));
}

TEST(FileUtils, MkpathOfARelativePathStartsAtTheWorkingDirectory) {
  TempDir dir;
  std::string previous = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  FileUtils::mkpath("a/b/c");
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  EXPECT_TRUE(IsDirectory(dir / "a/b/c"));
}

TEST(FileUtils, ReadFile) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string read;
  };
  for (const Case& c : std::vector<Case>{{"region-1\n", "region-1\n"},
                                         {"", ""},
                                         {std::string("ab\0cd", 5), "ab"},
                                         {std::string(100000, 'r'), std::string(100000, 'r')}}) {
    WriteText(dir / "f", c.content);
    std::string out = "stale";
    EXPECT_TRUE(FileUtils::readFile((dir / "f").c_str(), out));
    EXPECT_EQ(out, c.read);
  }
  EXPECT_NE(LogEnvironment::Text().find("INFO [default] Read file :" + (dir / "f")),
            std::string::npos);

  std::string out = "kept";
  EXPECT_FALSE(FileUtils::readFile((dir / "missing").c_str(), out));
  EXPECT_EQ(out, "kept");
  EXPECT_NE(LogEnvironment::Text().find("ERROR [default] File open error!"), std::string::npos);
}

TEST(FileUtils, WriteFileCreatesOrEmpties) {
  TempDir dir;
  WriteText(dir / "f", "a much longer old content");
  EXPECT_TRUE(FileUtils::writeFile((dir / "f").c_str(), "new"));
  EXPECT_EQ(ReadText(dir / "f"), "new");
  EXPECT_TRUE(FileUtils::writeFile((dir / "g").c_str(), std::string("a\0b", 3)));
  EXPECT_EQ(ReadText(dir / "g"), std::string("a\0b", 3));
  EXPECT_NE(LogEnvironment::Text().find("INFO [default] Write file :" + (dir / "g")),
            std::string::npos);

  std::string before = LogEnvironment::Text();
  EXPECT_FALSE(FileUtils::writeFile((dir / "no/such/dir").c_str(), "x"));
  EXPECT_NE(LogEnvironment::Text().find("ERROR [default] File open error!", before.size()),
            std::string::npos);
}

TEST(FileUtils, CopyFile) {
  TempDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteText(dir / "src", content);
  WriteText(dir / "dst", "an older and longer destination content");
  std::string before = LogEnvironment::Text();
  FileUtils::copyFile((dir / "src").c_str(), (dir / "dst").c_str());
  EXPECT_EQ(ReadText(dir / "dst"), content);
  EXPECT_EQ(LogEnvironment::Text().find("copy file failed", before.size()), std::string::npos);

  FileUtils::copyFile((dir / "missing").c_str(), (dir / "dst2").c_str());
  EXPECT_NE(LogEnvironment::Text().find("ERROR [default] copy file failed", before.size()),
            std::string::npos);
}

// The copy never writes through a link at its destination, and reports what failed.
TEST(FileUtils, CopyFileBytesReportsEachSide) {
  TempDir dir;
  WriteText(dir / "src", "content");
  WriteText(dir / "target", "target");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "subdir").c_str(), 0755), 0);

  CopyResult toLink = CopyFileBytes((dir / "src").c_str(), (dir / "link").c_str());
  EXPECT_TRUE(toLink.sourceOpened);
  EXPECT_FALSE(toLink.destinationOpened);
  EXPECT_FALSE(toLink.Whole());
  EXPECT_EQ(ReadText(dir / "target"), "target");

  EXPECT_FALSE(CopyFileBytes((dir / "src").c_str(), (dir / "subdir").c_str()).Whole());
  CopyResult fromMissing = CopyFileBytes((dir / "missing").c_str(), (dir / "out").c_str());
  EXPECT_FALSE(fromMissing.sourceOpened);
  EXPECT_FALSE(fromMissing.Whole());
  // Reading a directory fails after both sides opened.
  CopyResult fromDir = CopyFileBytes((dir / "subdir").c_str(), (dir / "out").c_str());
  EXPECT_TRUE(fromDir.sourceOpened && fromDir.destinationOpened);
  EXPECT_FALSE(fromDir.sourceRead);
  EXPECT_FALSE(fromDir.Whole());

  CopyResult whole = CopyFileBytes((dir / "src").c_str(), (dir / "copy").c_str());
  EXPECT_TRUE(whole.Whole());
  EXPECT_EQ(ReadText(dir / "copy"), "content");
}

TEST(FileUtils, RmdirRecursiveRemovesTheTreeButNotWhatLinksPointAt) {
  TempDir dir;
  FileUtils::mkpath((dir / "top/a/b/c").c_str());
  WriteText(dir / "top/f", "1");
  WriteText(dir / "top/a/g", "2");
  WriteText(dir / "top/a/b/c/h", "3");
  FileUtils::mkpath((dir / "outside").c_str());
  WriteText(dir / "outside/keep", "4");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "top/a/linkdir").c_str()), 0);

  FileUtils::rmdirRecursive((dir / "top").c_str());
  EXPECT_FALSE(Exists(dir / "top"));
  EXPECT_EQ(ReadText(dir / "outside/keep"), "4");

  FileUtils::removeFile((dir / "outside/keep").c_str());
  FileUtils::rmdir((dir / "outside").c_str());
  EXPECT_FALSE(Exists(dir / "outside"));
}

TEST(DirIterator, ListsEntriesWithTheirTypes) {
  TempDir dir;
  WriteText(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "linkdir").c_str()), 0);

  std::vector<std::string> seen;
  DirIterator it(dir.path().c_str());
  while (it.next()) {
    seen.push_back(it.fileName() + (it.isDir() ? "/" : ""));
    EXPECT_EQ(it.filePath(), dir / it.fileName());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"../", "./", "file", "linkdir", "sub/"}));

  DirIterator ofFile((dir / "file").c_str());
  EXPECT_FALSE(ofFile.next());
  DirIterator ofMissing((dir / "missing").c_str());
  EXPECT_FALSE(ofMissing.next());
}

TEST(MutexLockerHelper, RunsTheBlockOnceWithTheMutexHeld) {
  std::mutex mutex;
  int runs = 0;
  for (MutexLockerHelper lock(&mutex); lock.runOnce(); lock.finishRun()) {
    ++runs;
    std::atomic<bool> gotIt{true};
    std::thread([&] { gotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(gotIt);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace morvex::installer
