#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "common/log/log.h"

namespace morvex::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RotatingWriterOptions {
  // A file name with date conversions (%Y %m %d and the other strftime fields below).
  std::string pattern;
  // The symbolic link that always points at the current file; empty for none.
  std::string linkName;
  std::chrono::hours rotationTime{24};
  std::chrono::hours maxAge{720};
  bool ignoreRotationError = false;
  // Wall clock; the system clock when empty.
  Clock clock;
};

// Writes lines to one file per local period (a calendar day by default): the first line
// of a new period opens the new file, moves the link and removes files older than
// maxAge on a task of its own. Supported conversions: %Y %y %m %d %e %H %M %S %j %F %T
// and %%.
class RotatingWriter final : public Writer {
 public:
  static base::Result<std::shared_ptr<RotatingWriter>> New(RotatingWriterOptions options);

  base::Result<void> Write(std::string_view line) override;

  // The file the writer appends to now ("" before the first line).
  std::string CurrentFileName() const;

 private:
  explicit RotatingWriter(RotatingWriterOptions options) : options_(std::move(options)) {}
  // The file name for `now`, and the bounds of its period.
  std::string NameFor(std::chrono::system_clock::time_point now);
  base::Result<void> Rotate(const std::string& filename, std::chrono::system_clock::time_point now);

  const RotatingWriterOptions options_;
  mutable std::mutex mu_;
  base::UniqueFd file_;
  std::string current_;
  std::chrono::system_clock::time_point periodStart_{};
  std::chrono::system_clock::time_point periodEnd_{};
};

// Expands the conversions of `pattern` for the broken-down local time `tm`.
base::Result<std::string> ExpandPattern(std::string_view pattern, const struct tm& tm);

}  // namespace morvex::log
