#include "testing/metadata/fake_metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/settings.h"
#include "common/httpbase/httpbase.h"

namespace morvex::metadata {
namespace {

TEST(FakeMetadataServiceTest, ScriptsRepliesPerPathAndLogsRequests) {
  FakeMetadataService md;
  md.SetBody("/a", "alpha");
  md.SetSequence("/seq", {Reply{500, "first"}, Reply{200, "second"}});

  auto a = httpbase::Get(md.URL("/a"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "alpha");

  auto first = httpbase::Get(md.URL("/seq"));
  ASSERT_FALSE(first);
  EXPECT_EQ(httpbase::StatusCodeOf(first.error()), 500);
  for (int i = 0; i < 2; ++i) {
    auto later = httpbase::Get(md.URL("/seq"));
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, "second") << "the last reply of a sequence repeats";
  }

  auto unscripted = httpbase::Get(md.URL("/nothing"));
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(httpbase::StatusCodeOf(unscripted.error()), 404);
  md.SetFallback(Reply{200, "fallback"});
  EXPECT_EQ(httpbase::Get(md.URL("/nothing")).value_or("?"), "fallback");
  md.Remove("/a");
  EXPECT_EQ(httpbase::Get(md.URL("/a")).value_or("?"), "fallback");

  auto all = md.Requests();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path, "/a");
  EXPECT_EQ(all[1].path, "/seq");
  EXPECT_EQ(md.CountFor("/seq"), 3u);
  EXPECT_FALSE(all[0].Header("user-agent").empty());
  md.ClearRequests();
  EXPECT_TRUE(md.Requests().empty());
}

TEST(FakeMetadataServiceTest, DelaysEndOnReleaseAndOnShutdown) {
  FakeMetadataService md;
  md.Set("/hang", Reply{200, "eventually", std::chrono::hours(1)});
  base::Result<std::string> got = base::Fail(base::Errorf("not yet"));
  std::thread client(
      [&] { got = httpbase::Get(md.URL("/hang"), {httpbase::WithTimeoutInSeconds(0)}); });
  ASSERT_TRUE(md.WaitForRequests("/hang", 1));
  md.ReleaseDelays();
  client.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "eventually");

  // A service destroyed while a request hangs ends it instead of waiting an hour.
  auto hanging = std::make_unique<FakeMetadataService>();
  hanging->Set("/hang", Reply{200, "x", std::chrono::hours(1)});
  std::string url = hanging->URL("/hang");
  std::thread late([&] { (void)httpbase::Get(url, {httpbase::WithTimeoutInSeconds(0)}); });
  ASSERT_TRUE(hanging->WaitForRequests("/hang", 1));
  hanging.reset();
  late.join();
}

TEST(FakeMetadataServiceTest, ExportAddressIsUndoneOnDestruction) {
  const std::string name(settings::kMetadataAddress.envName);
  setenv(name.c_str(), "127.0.0.9:1", 1);
  {
    FakeMetadataService md;
    md.ExportAddress();
    EXPECT_EQ(settings::Value(settings::kMetadataAddress), md.Address());
    EXPECT_EQ(settings::MetadataURL("/p"), md.URL("/p"));
  }
  EXPECT_STREQ(std::getenv(name.c_str()), "127.0.0.9:1");
  unsetenv(name.c_str());
  {
    FakeMetadataService md;
    md.ExportAddress();
  }
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
}

}  // namespace
}  // namespace morvex::metadata
