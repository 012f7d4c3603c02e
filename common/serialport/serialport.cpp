#include "common/serialport/serialport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvex::serialport {
namespace {

// Writes all of data, retrying after signals and short writes.
base::Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<void> SerialPort::openPort(const std::string& device) {
  // No controlling terminal is taken, and a line without carrier does not block the open.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Error(fmt::format("Unable to open serial port {}: {}\n", device,
                                              base::Error::FromErrno("open " + device).Message())));
  }
  base::UniqueFd file(fd);
  auto configureError = [&](std::string_view what) {
    return base::Fail(base::Error(fmt::format("Unable to configure serial port {}: {}\n", device,
                                              base::Error::FromErrno(what).Message())));
  };
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return configureError("fcntl");
  termios t{};
  t.c_cflag = CREAD | CLOCAL | CS8;
  if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 ||
      ::tcsetattr(fd, TCSANOW, &t) != 0) {
    return configureError("tcsetattr");
  }
  file_ = std::move(file);
  return {};
}

base::Result<void> SerialPort::OpenPort(const std::string& first, const std::string& second) {
  if (openPort(first)) return {};
  auto r = openPort(second);
  if (!r) return base::Fail(base::Error("Error opening serial port: " + r.error().Message()));
  return {};
}

base::Result<void> SerialPort::WritePort(std::string_view data) {
  if (auto r = WriteAll(file_.Get(), data.substr(0, kMaxWrite)); !r) {
    return base::Fail(base::Error(
        fmt::format("Error occurred while writing to serial port: {}\n", r.error().Message())));
  }
  (void)WriteAll(file_.Get(), "\n");
  return {};
}

base::Result<SerialPort> GetSerialPort(const std::string& first, const std::string& second) {
  SerialPort port;
  if (auto r = port.OpenPort(first, second); !r) return base::Fail(r.error());
  return port;
}

}  // namespace morvex::serialport
