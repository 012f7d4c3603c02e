#include "sdk/logger.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>
#include <source_location>

namespace morvex::sdk {
namespace {

struct Channel {
  std::mutex mu;
  std::string name;
};
Channel& TheChannel() {
  static Channel c;
  return c;
}

// Seconds with a fraction, its trailing zeros dropped: 2.5, 3, 0.25.
std::string Fraction(int64_t whole, int64_t part, int64_t unit) {
  std::string out = std::to_string(whole);
  if (part == 0) return out;
  std::string digits = fmt::format("{:0{}d}", part, std::to_string(unit - 1).size());
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

void SetLogChannel(std::string channel) {
  std::lock_guard lock(TheChannel().mu);
  TheChannel().name = std::move(channel);
}

std::string LogChannel() {
  std::lock_guard lock(TheChannel().mu);
  return TheChannel().name;
}

std::string LogTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string FormatCost(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // The magnitude as unsigned, which also holds the most negative count.
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Fraction(u / 1'000, u % 1'000, 1'000) + "µs";
  if (u < 1'000'000'000) return sign + Fraction(u / 1'000'000, u % 1'000'000, 1'000'000) + "ms";
  const uint64_t secs = u / 1'000'000'000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + Fraction(secs % 60, u % 1'000'000'000, 1'000'000'000) + "s";
}

Logger::Logger(std::string level, std::shared_ptr<std::ostream> out, std::string formatTemplate)
    : out_(std::move(out)), formatTemplate_(std::move(formatTemplate)) {
  if (level.empty()) level = "info";
  for (char& c : level) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  prefix_ = "[" + level + "]";
}

bool Logger::IsOpen() const {
  std::lock_guard lock(mu_);
  return isOpen_;
}

void Logger::SetOpen(bool open) {
  std::lock_guard lock(mu_);
  isOpen_ = open;
}

std::string Logger::Template() const {
  std::lock_guard lock(mu_);
  return formatTemplate_;
}

void Logger::SetTemplate(std::string formatTemplate) {
  std::lock_guard lock(mu_);
  formatTemplate_ = std::move(formatTemplate);
}

std::string Logger::LastLogMsg() const {
  std::lock_guard lock(mu_);
  return lastLogMsg_;
}

void Logger::Print(const LogFields& fields) {
  std::lock_guard lock(mu_);
  std::string record;
  const std::string& t = formatTemplate_;
  for (std::size_t i = 0; i < t.size();) {
    bool replaced = false;
    if (t[i] == '{') {
      for (std::string_view p : kLogPlaceholders) {
        if (t.compare(i, p.size(), p) != 0) continue;
        if (auto it = fields.find(p); it != fields.end()) record += it->second;
        i += p.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) record += t[i++];
  }
  lastLogMsg_ = record;
  if (!isOpen_ || !out_) return;
  const auto at = std::source_location::current();
  std::string_view file = at.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  *out_ << prefix_ << file << ':' << at.line() << ": " << record << '\n' << std::flush;
}

}  // namespace morvex::sdk
