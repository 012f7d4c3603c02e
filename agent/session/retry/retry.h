// Package retry: calls a function again after failures, with pauses that grow
// geometrically up to a cap.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/error.h"

namespace morvex::retry {

struct ExponentialRetryer {
  std::function<base::Result<void>()> CallableFunc;
  double GeometricRatio = 2.0;
  double JitterRatio = 0.0;
  int InitialDelayInMilli = 100;
  int MaxDelayInMilli = 2000;
  int MaxAttempts = 10;
  // How a pause is spent; tests replace it.
  std::function<void(std::chrono::milliseconds)> Sleep;

  // Calls CallableFunc until it succeeds or has failed MaxAttempts + 1 times; the last
  // outcome.
  base::Result<void> Call() const;
  // The pause after a failure of the given attempt number, and whether it was capped.
  std::pair<std::chrono::milliseconds, bool> NextSleepTime(int attempt) const;
};

}  // namespace morvex::retry
