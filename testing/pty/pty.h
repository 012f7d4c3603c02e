// Pseudo-terminal pairs standing in for serial consoles in tests: the slave side is the
// "device" the code under test opens by path, the master side is what the test reads.
// Test code only.
#pragma once

#include <termios.h>

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::testing_pty {

class PtyPair {
 public:
  // Opens a new pair; the slave is opened once and held so reads on the master never see
  // EIO between the code's opens. Throws std::runtime_error when no pair can be had.
  PtyPair();
  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_.Get(); }
  // The slave's terminal attributes as set now.
  base::Result<struct termios> SlaveAttributes() const;
  // Makes the slave a raw line (no echo, no line editing, no output translation), which
  // passes bytes as a virtio port does.
  base::Result<void> MakeRaw() const;
  // Closes the master: the slave is hung up, and writes on it fail from then on.
  void CloseMaster() { master_.Reset(); }
  // Reads what is available on the master, waiting up to timeoutMs for the first byte and
  // then until wantBytes have come or 200 ms pass without more.
  std::string Read(size_t wantBytes, int timeoutMs = 10000) const;

 private:
  base::UniqueFd master_;
  base::UniqueFd slave_;
  std::string slavePath_;
};

}  // namespace morvex::testing_pty
