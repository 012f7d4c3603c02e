#include <gtest/gtest.h>

#include <filesystem>

#include "common/flagging/flagging.h"
#include "common/flagging/flagging_internal.h"
#include "common/flagging/test_support.h"

namespace morvex::flagging {
namespace {

namespace fs = std::filesystem;

class MarkersTest : public InstallTreeTest {
 protected:
  void SetUp() override {
    InstallTreeTest::SetUp();
    ResetMarkerFlagsForTest();
  }
  void TearDown() override {
    ResetMarkerFlagsForTest();
    InstallTreeTest::TearDown();
  }
};

TEST_F(MarkersTest, MarkerPlaces) {
  enum Kind { kNone, kFile, kDir };
  struct Case {
    const char* name;
    Kind inP, inD;
    bool want;
    const char* logged;  // the one info line, or nullptr
  };
  const Case cases[] = {
      {"neither", kNone, kNone, false, nullptr},
      {"shared", kFile, kNone, true, "Detected cross-version flag["},
      {"version", kNone, kFile, true, "Detected flag["},
      {"both: the shared one is reported", kFile, kFile, true, "Detected cross-version flag["},
      {"a directory counts", kNone, kDir, true, "Detected flag["},
  };
  struct Flag {
    const char* flagName;
    const char* fileName;
    base::Result<bool> (*detect)();
    bool (*is)();
  };
  const Flag flags[] = {
      {"Disable CRLF-normalization", "disable_normalize_crlf", DetectNormalizingCRLFDisabled,
       IsNormalizingCRLFDisabled},
      {"Disable TaskOutput-Ringbuffer", "disable_taskoutput_ringbuffer",
       DetectTaskOutputRingbufferDisabled, IsTaskOutputRingbufferDisabled},
  };
  for (const auto& f : flags) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.fileName) + ": " + c.name);
      fs::remove_all(root_ / "config");
      fs::remove_all(root_ / "1.0" / "config");
      ResetMarkerFlagsForTest();
      capture_->Clear();
      auto place = [&](Kind k, const std::string& path) {
        if (k == kFile) Write(path, "");
        if (k == kDir) fs::create_directories(path);
      };
      place(c.inP, PFile(f.fileName));
      place(c.inD, DFile(f.fileName));
      auto got = f.detect();
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(f.is(), c.want);
      if (c.logged == nullptr) {
        EXPECT_TRUE(capture_->Lines().empty());
      } else {
        std::string path = c.inP != kNone ? PFile(f.fileName) : DFile(f.fileName);
        EXPECT_EQ(capture_->Count({"level=info", c.logged + std::string(f.flagName) + "]", path}),
                  1u);
        EXPECT_EQ(capture_->Lines().size(), 1u);
      }
    }
  }
  // Each detection switches only its own flag.
  fs::remove_all(root_ / "config");
  fs::remove_all(root_ / "1.0" / "config");
  ResetMarkerFlagsForTest();
  Write(PFile("disable_normalize_crlf"), "");
  ASSERT_TRUE(DetectNormalizingCRLFDisabled());
  ASSERT_TRUE(DetectTaskOutputRingbufferDisabled());
  EXPECT_TRUE(IsNormalizingCRLFDisabled());
  EXPECT_FALSE(IsTaskOutputRingbufferDisabled());
}

TEST_F(MarkersTest, SharedDirectoryFailureStopsTheTest) {
  Write((root_ / "config").string(), "a file where the directory should be");
  Write(DFile("disable_normalize_crlf"), "");
  auto got = DetectNormalizingCRLFDisabled();
  ASSERT_FALSE(got);
  EXPECT_FALSE(IsNormalizingCRLFDisabled()) << "the version's marker is not looked at";
}

}  // namespace
}  // namespace morvex::flagging
