#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/apiserver/providers.h"
#include "common/apiserver/test_fixture.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using testutil::InstallTree;

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FileProvidersTest : public ::testing::Test {
 protected:
  InstallTree tree_;
  testutil::CapturedLog log_;
};

TEST_F(FileProvidersTest, RegionIdFileIsTrimmedAndBlankMeansNotProvided) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string want;  // "": not provided
  };
  std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"line feed", "cn-test\n", "cn-test"},
      {"line ends and blanks", "\r\n cn-test \t\r\n", "cn-test"},
      {"white space only", " \t\n", ""},
      {"empty", "", ""},
  };
  RegionIdFileProvider p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tree_.P() / "region-id");
    if (c.content) InstallTree::Write(tree_.P() / "region-id", *c.content);
    auto got = p.RegionId(log_.logger);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(requester::ErrNotProvided()));
    } else {
      EXPECT_EQ(got.value_or("?"), c.want);
    }
  }
}

TEST_F(FileProvidersTest, SavingReplacesTheFilesWhole) {
  RegionIdFileProvider regions;
  auto regionFile = tree_.P() / "region-id";
  regions.SaveRegionId(log_.logger, "cn-one");
  EXPECT_EQ(InstallTree::Read(regionFile), "cn-one");
  EXPECT_EQ(ModeOf(regionFile), 0644u);
  ::chmod(regionFile.c_str(), 0600);
  regions.SaveRegionId(log_.logger, "cn-2");
  EXPECT_EQ(InstallTree::Read(regionFile), "cn-2");
  EXPECT_EQ(ModeOf(regionFile), 0600u) << "a replaced file keeps its mode";
  EXPECT_EQ(
      log_.writer->Matching({"level=info", "Saved detected region ID into cache file"}).size(), 2u);

  CachedCAFileProvider cache;
  auto caFile = tree_.P() / "ca-bundle.crt";
  cache.SaveCACertificate(log_.logger, "PEM TEXT");
  EXPECT_EQ(InstallTree::Read(caFile), "PEM TEXT");
  EXPECT_EQ(ModeOf(caFile), 0640u);
  EXPECT_EQ(cache.CACertificate(log_.logger, false).value_or("?"), "PEM TEXT");
  // Nothing is left beside the files.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tree_.P())) ++entries;
  EXPECT_EQ(entries, 3u);  // the version directory and the two files
}

TEST_F(FileProvidersTest, FailuresToSaveAreLogged) {
  std::filesystem::create_directories(tree_.P() / "region-id");
  std::filesystem::create_directories(tree_.P() / "ca-bundle.crt");
  RegionIdFileProvider().SaveRegionId(log_.logger, "cn-x");
  CachedCAFileProvider().SaveCACertificate(log_.logger, "PEM");
  EXPECT_EQ(
      log_.writer->Matching({"level=warning", "Failed to save detected region ID into cache file"})
          .size(),
      1u);
  EXPECT_EQ(log_.writer->Matching({"level=error", "Failed save root CA certificate to file cache"})
                .size(),
            1u);
}

TEST_F(FileProvidersTest, CAFilesThatCannotBeReadAreErrors) {
  auto cached = CachedCAFileProvider().CACertificate(log_.logger, true);
  ASSERT_FALSE(cached);
  EXPECT_FALSE(cached.error().Is(requester::ErrNotProvided()));
  EXPECT_EQ(cached.error().Message(), "failed to open cached CA certificate file: open " +
                                          (tree_.P() / "ca-bundle.crt").string() +
                                          ": No such file or directory");
  std::filesystem::create_directories(tree_.P() / "ca-bundle.crt");
  auto unreadable = CachedCAFileProvider().CACertificate(log_.logger, true);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(),
              HasSubstr("failed to read cached CA certificate file " +
                        (tree_.P() / "ca-bundle.crt").string() + ": read "));

  InherentCAFileProvider inherent;
  auto bundled = tree_.D() / "config" / "GlobalSignRootCA.crt";
  auto missing = inherent.CACertificate(log_.logger, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to open bundled CA certificate file: open " +
                                           bundled.string() + ": No such file or directory");
  InstallTree::Write(bundled, "SHIPPED PEM");
  EXPECT_EQ(inherent.CACertificate(log_.logger, false).value_or("?"), "SHIPPED PEM");
}

}  // namespace
}  // namespace morvex::apiserver
