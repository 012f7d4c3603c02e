#pragma once

// Test helpers: UTC instants written as text.

#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "agent/taskengine/timermanager/location.h"
#include "base/clock.h"

namespace morvex::timermanager {

using base::SystemTime;

// "2024-02-29T12:00:00" or with a fraction, as UTC.
inline SystemTime Utc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  const int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used);
  EXPECT_EQ(n, 6) << "bad test time " << text;
  int64_t fractionNs = 0;
  int64_t scale = 100000000;
  for (std::size_t i = static_cast<std::size_t>(used) + 1; i < text.size(); ++i, scale /= 10) {
    fractionNs += (text[i] - '0') * scale;
  }
  const date::sys_days day = date::year(y) / static_cast<unsigned>(mo) / static_cast<unsigned>(d);
  return SystemTime(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::nanoseconds(fractionNs);
}

inline std::string UtcText(SysSeconds t) { return date::format("%Y-%m-%dT%H:%M:%S", t); }

inline std::string UtcText(const std::optional<SysSeconds>& t) {
  return t ? UtcText(*t) : std::string("none");
}

}  // namespace morvex::timermanager
