// Package serialport: the serial console as a raw 115200-baud 8N1 line the agent can write
// a short note to. Depends on base only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::serialport {

inline constexpr std::string_view kTtyS0 = "/dev/ttyS0";
inline constexpr std::string_view kHvc0 = "/dev/hvc0";
// The most bytes WritePort sends before its newline.
inline constexpr size_t kMaxWrite = 1100;

class SerialPort {
 public:
  // The first device, else the second: "Error opening serial port: <second error>".
  base::Result<void> OpenPort(const std::string& first = std::string(kTtyS0),
                              const std::string& second = std::string(kHvc0));
  // Opens the device for reading and writing (never creating it), in blocking mode, and
  // makes it a raw 115200-baud 8N1 line.
  base::Result<void> openPort(const std::string& device);
  // Writes at most the first kMaxWrite bytes, then one newline byte (whose failure is
  // ignored).
  base::Result<void> WritePort(std::string_view data);
  void ClosePort() { file_.Reset(); }
  bool IsOpen() const { return file_.Get() >= 0; }

 private:
  base::UniqueFd file_;
};

// A new port, opened with OpenPort(first, second).
base::Result<SerialPort> GetSerialPort(const std::string& first = std::string(kTtyS0),
                                       const std::string& second = std::string(kHvc0));

}  // namespace morvex::serialport
