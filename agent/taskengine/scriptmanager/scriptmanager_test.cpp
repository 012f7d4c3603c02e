#include "agent/taskengine/scriptmanager/scriptmanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fd.h"

namespace morvex::scriptmanager {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeCRLFTest, AddsCROnlyWhereMissing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\n", "\r\n"},
      {"a\nb\r\nc\n\n", "a\r\nb\r\nc\r\n\r\n"},
      {"a\rb", "a\rb"},
      {"\r\r\n\n\r", "\r\r\n\r\n\r"},
      {"no line end", "no line end"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeCRLF(in), want) << in;
}

class SaveScriptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("scripts_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SaveScriptFileTest, CreatesAPrivateFile) {
  std::string path = dir_ / "t-1.sh";
  ASSERT_TRUE(SaveScriptFile(path, "echo hi\n"));
  EXPECT_EQ(base::ReadFile(path).value_or("?"), "echo hi\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(SaveScriptFile(dir_ / "empty.sh", ""));
  EXPECT_EQ(fs::file_size(dir_ / "empty.sh"), 0u);
}

TEST_F(SaveScriptFileTest, AnythingAtThePathIsLeftUntouched) {
  std::string file = dir_ / "file.sh";
  ASSERT_TRUE(SaveScriptFile(file, "first"));
  fs::create_directory(dir_ / "dir.sh");
  std::string target = dir_ / "target";
  ASSERT_TRUE(SaveScriptFile(target, "precious"));
  fs::create_symlink(target, dir_ / "link.sh");
  fs::create_symlink(dir_ / "absent", dir_ / "dangling.sh");
  for (const char* name : {"file.sh", "dir.sh", "link.sh", "dangling.sh"}) {
    auto r = SaveScriptFile(dir_ / name, "second");
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ErrScriptFileExists())) << name;
    EXPECT_EQ(r.error().Message(), "script file existed");
  }
  EXPECT_EQ(base::ReadFile(file).value_or("?"), "first");
  EXPECT_EQ(base::ReadFile(target).value_or("?"), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "absent")) << "the dangling link was not followed";
}

TEST_F(SaveScriptFileTest, OtherFailuresKeepTheirErrno) {
  auto r = SaveScriptFile(dir_ / "missing" / "t.sh", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrScriptFileExists()));
  EXPECT_EQ(r.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace morvex::scriptmanager
