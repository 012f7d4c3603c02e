// Time arithmetic that holds at the ends of the range instead of wrapping: a span or an
// instant too large for its type becomes the largest (or smallest) one it can hold.
#pragma once

#include <chrono>

namespace morvex::base {

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> AddSaturated(std::chrono::duration<Rep, Period> a,
                                                          std::chrono::duration<Rep, Period> b) {
  using D = std::chrono::duration<Rep, Period>;
  Rep sum{};
  if (__builtin_add_overflow(a.count(), b.count(), &sum))
    return b.count() > 0 ? D::max() : D::min();
  return D(sum);
}

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> SubSaturated(std::chrono::duration<Rep, Period> a,
                                                          std::chrono::duration<Rep, Period> b) {
  using D = std::chrono::duration<Rep, Period>;
  Rep diff{};
  if (__builtin_sub_overflow(a.count(), b.count(), &diff)) {
    return b.count() < 0 ? D::max() : D::min();
  }
  return D(diff);
}

// t + d.
template <class Clock, class Duration>
constexpr std::chrono::time_point<Clock, Duration> AddSaturated(
    std::chrono::time_point<Clock, Duration> t, Duration d) {
  return std::chrono::time_point<Clock, Duration>(AddSaturated(t.time_since_epoch(), d));
}

// a - b.
template <class Clock, class Duration>
constexpr Duration SubSaturated(std::chrono::time_point<Clock, Duration> a,
                                std::chrono::time_point<Clock, Duration> b) {
  return SubSaturated(a.time_since_epoch(), b.time_since_epoch());
}

// d in the units of To, the largest (or smallest) To where it does not fit.
template <class To, class Rep, class Period>
constexpr To CastSaturated(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, typename To::period>;
  const long double v = std::chrono::duration_cast<Wide>(d).count();
  if (v >= static_cast<long double>(To::max().count())) return To::max();
  if (v <= static_cast<long double>(To::min().count())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

}  // namespace morvex::base
