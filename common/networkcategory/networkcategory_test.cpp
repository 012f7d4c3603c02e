#include "common/networkcategory/networkcategory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvex::networkcategory {
namespace {

TEST(NetworkCategoryTest, UnknownUntilSetThenLatestValue) {
  EXPECT_EQ(Get(), "unknown");
  Set(kVpc);
  EXPECT_EQ(Get(), "vpc");
  Set(kHybrid);
  EXPECT_EQ(Get(), "hybrid");
  Set("");
  EXPECT_EQ(Get(), "unknown") << "an empty category reads as unknown";
}

TEST(NetworkCategoryTest, ReadersSeeOnlyWholeValues) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) Set(i % 2 == 0 ? kVpc : kClassic);
    stop = true;
  });
  std::vector<std::string> bad;
  while (!stop) {
    auto v = Get();
    if (v != "vpc" && v != "classic" && v != "unknown") bad.push_back(v);
  }
  writer.join();
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace morvex::networkcategory
