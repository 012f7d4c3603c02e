#include "agent/session/retry/retry.h"

#include <cmath>
#include <random>
#include <thread>

namespace morvex::retry {

std::pair<std::chrono::milliseconds, bool> ExponentialRetryer::NextSleepTime(int attempt) const {
  double ms = InitialDelayInMilli * std::pow(GeometricRatio, attempt);
  bool capped = false;
  if (!(ms <= MaxDelayInMilli)) {
    ms = MaxDelayInMilli;
    capped = true;
  }
  auto sleep = static_cast<int64_t>(ms);
  if (JitterRatio > 0 && sleep > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto bound = static_cast<int64_t>(static_cast<double>(sleep) * JitterRatio);
    if (bound > 0) sleep += std::uniform_int_distribution<int64_t>(0, bound - 1)(rng);
  }
  return {std::chrono::milliseconds(sleep), capped};
}

base::Result<void> ExponentialRetryer::Call() const {
  int attempt = 0;
  for (int calls = 1;; ++calls) {
    base::Result<void> r = CallableFunc();
    if (r || calls >= MaxAttempts + 1) return r;
    auto [pause, capped] = NextSleepTime(attempt);
    if (Sleep) {
      Sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    if (!capped) ++attempt;
  }
}

}  // namespace morvex::retry
