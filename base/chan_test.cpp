#include "base/chan.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvex::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BoundedSendBlocksUntilReceived) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::thread producer([&] { EXPECT_TRUE(ch.Send(3)); });
  EXPECT_EQ(ch.Recv(), 1);
  producer.join();
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, UnboundedSendNeverBlocks) {
  Chan<int> ch(Chan<int>::kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_EQ(ch.Size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(ch.Recv(), i);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<int> ch(4);
  ch.Send(7);
  ch.Close();
  EXPECT_FALSE(ch.Send(8));
  EXPECT_EQ(ch.Recv(), 7);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceivers) {
  Chan<int> ch;
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(ch.Recv(), std::nullopt);
      ++ended;
    });
  }
  ch.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended, 4);
}

TEST(ChanTest, RecvForTimesOut) {
  Chan<int> ch;
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
  ch.Send(5);
  EXPECT_EQ(ch.RecvFor(10ms), 5);
}

}  // namespace
}  // namespace morvex::base
