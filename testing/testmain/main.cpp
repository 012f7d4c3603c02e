// The main of every test binary. Test processes end without running the exit handlers of
// the libraries they load: the fake metadata service's HTTP library sets up the TLS library
// when it is loaded, arming its exit-time clean-up, which would race with the background
// senders (metrics, client reports, web sockets) still in a handshake when a test ends.
// The leak check of a sanitizer build still runs first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define MORVEX_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_LEAK_CHECK 1
#endif
#endif
#ifdef MORVEX_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#ifdef MORVEX_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
