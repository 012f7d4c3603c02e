#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace morvex::base {

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The whole content of the file at path ("open <path>: ..." or "read <path>: ..." on
// failure).
Result<std::string> ReadFile(const std::string& path);
// Everything left to read from fd ("read <name>: ..." on failure).
Result<std::string> ReadAll(int fd, std::string_view name);

// The whole content of path when it is a regular file (links are followed unless
// followLinks is false) of at most limit bytes. Opening never waits (a FIFO does not hold
// it up); another kind of file gives "read <path>: not a regular file", a longer one
// "read <path>: longer than <limit> bytes".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit,
                                    bool followLinks = true);

// Removes what killed replacements of path left beside it: the entries of its directory
// named "." + name + ".tmp-" + anything or name + ".tmp." + anything, name being path's
// last element. Failures are ignored.
void RemoveReplaceTemporaries(const std::string& path);

// Writes all of data to fd, retrying short writes and EINTR.
Result<void> WriteAll(int fd, std::string_view data);

}  // namespace morvex::base
