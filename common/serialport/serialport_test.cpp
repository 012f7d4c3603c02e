#include "common/serialport/serialport.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "testing/pty/pty.h"

namespace morvex::serialport {
namespace {

TEST(SerialPortTest, OpensTheFirstUsableDeviceAsRaw115200Line) {
  testing_pty::PtyPair pty;
  auto port = GetSerialPort("/nonexistent/ttyS0", pty.SlavePath());
  ASSERT_TRUE(port) << port.error().Message();
  auto t = pty.SlaveAttributes();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->c_iflag, 0u);
  EXPECT_EQ(t->c_oflag, 0u);
  EXPECT_EQ(t->c_lflag, 0u);
  EXPECT_EQ(t->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t->c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_NE(t->c_cflag & CREAD, 0u);
  EXPECT_EQ(cfgetospeed(&*t), static_cast<speed_t>(B115200));
  for (cc_t c : t->c_cc) EXPECT_EQ(c, 0);
}

TEST(SerialPortTest, WriteIsCutAt1100BytesAndEndsWithNewline) {
  testing_pty::PtyPair pty;
  auto port = GetSerialPort(pty.SlavePath(), "/nonexistent/hvc0");
  ASSERT_TRUE(port) << port.error().Message();
  std::string data(1500, 'x');
  data[1099] = 'y';
  ASSERT_TRUE(port->WritePort(data));
  std::string got = pty.Read(kMaxWrite + 1);
  EXPECT_EQ(got, std::string(1099, 'x') + "y\n");
}

TEST(SerialPortTest, NeitherDeviceUsable) {
  auto port = GetSerialPort("/nonexistent/ttyS0", "/nonexistent/hvc0");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message().rfind("Error opening serial port: Unable to open serial port "
                                         "/nonexistent/hvc0: ",
                                         0),
            0u)
      << port.error().Message();
  // A regular file opens but is no terminal: the configuration fails and is named so.
  SerialPort p;
  auto r = p.openPort("/proc/self/status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Unable to configure serial port /proc/self/status: ", 0), 0u)
      << r.error().Message();
  EXPECT_FALSE(p.IsOpen());
}

}  // namespace
}  // namespace morvex::serialport
