#include "testing/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace morvex::testing_pty {

PtyPair::PtyPair() {
  int m = -1;
  int s = -1;
  char name[256] = {};
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  master_.Reset(m);
  slave_.Reset(s);
  slavePath_ = name;
}

base::Result<struct termios> PtyPair::SlaveAttributes() const {
  struct termios t {};
  if (::tcgetattr(slave_.Get(), &t) != 0) return base::Fail(base::Error::FromErrno("tcgetattr"));
  return t;
}

base::Result<void> PtyPair::MakeRaw() const {
  auto t = SlaveAttributes();
  if (!t) return base::Fail(t.error());
  ::cfmakeraw(&*t);
  if (::tcsetattr(slave_.Get(), TCSANOW, &*t) != 0) {
    return base::Fail(base::Error::FromErrno("tcsetattr"));
  }
  return {};
}

std::string PtyPair::Read(size_t wantBytes, int timeoutMs) const {
  std::string out;
  int wait = timeoutMs;
  while (out.size() < wantBytes) {
    pollfd p{master_.Get(), POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(master_.Get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    wait = 200;
  }
  return out;
}

}  // namespace morvex::testing_pty
