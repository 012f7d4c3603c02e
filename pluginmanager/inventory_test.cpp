// FileProtocolDownload: which "file" URLs name which local files, and what is refused.
#include "pluginmanager/inventory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>

namespace morvex::pluginmanager {
namespace {

namespace fs = std::filesystem;

class FileProtocolDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileproto-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "a dir");
    std::ofstream(root_ / "a dir" / "pkg.zip") << "package bytes";
    target_ = (root_ / "target").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Target() const {
    std::ifstream in(target_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
  std::string target_;
};

TEST_F(FileProtocolDownloadTest, TheURLsPathNamesTheFile) {
  const std::string path = (root_ / "a dir" / "pkg.zip").string();
  std::string escaped = path;
  escaped.replace(escaped.find(' '), 1, "%20");
  for (const std::string& url :
       {"file://" + escaped, "FILE://localhost" + escaped, "file:" + escaped + "?x=1#frag"}) {
    SCOPED_TRACE(url);
    fs::remove(target_);
    auto got = FileProtocolDownload(base::Context(), url, target_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Target(), "package bytes");
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(FileProtocolDownloadTest, WhatIsRefused) {
  struct Case {
    std::string url;
    std::string message;  // a part of the error
  };
  const std::string dir = (root_ / "a%20dir").string();
  const Case cases[] = {
      {"file://" + (root_ / "missing.zip").string(), "No such file or directory"},
      {"file://" + dir, "not a regular file"},
      {"file:relative/pkg.zip", "no file path"},
      {"file://" + dir + "/%zz", "invalid URL escape"},
      {"file://" + dir + "/%00", "invalid file path"},
      {"ftp://host/pkg.zip", "unsupported protocol scheme \"ftp\""},
      {"/no/scheme.zip", "unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = FileProtocolDownload(base::Context(), c.url, target_);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
  }
  EXPECT_FALSE(fs::exists(target_));
  std::stop_source stop;
  stop.request_stop();
  auto canceled =
      FileProtocolDownload(base::Context(stop.get_token()), "file://" + dir + "/pkg.zip", target_);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace morvex::pluginmanager
