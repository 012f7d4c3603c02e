// Reading a descriptor line by line with a bound on the length of a line, the one reader
// of line-oriented files (kernel tables under /proc, saved kernel logs).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::base {

// Lines of at most maxLine bytes (their end not counted) from fd, which the caller keeps
// open. A line ends at "\n"; the "\n" and one "\r" before it are dropped; a last line
// without "\n" counts.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  explicit LineReader(int fd, std::size_t maxLine = kDefaultMaxLine);

  // The next line, valid until the next call; none at the end of the file, or when a read
  // fails or a line is longer than maxLine: then Err() tells, and every later call gives
  // none too.
  std::optional<std::string_view> Next();
  // "line longer than <maxLine> bytes" or the read error; none at the plain end.
  const std::optional<Error>& Err() const { return err_; }

 private:
  int fd_;
  std::size_t maxLine_;
  std::string buf_;
  std::size_t start_ = 0;    // the first unread byte of buf_
  std::size_t scanned_ = 0;  // bytes of buf_ from start_ known to hold no "\n"
  bool eof_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace morvex::base
