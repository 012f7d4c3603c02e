#include "base/curl.h"

#include <openssl/crypto.h>

#include <mutex>

namespace morvex::curl {

void InitTlsOnce() {
  // Only the first initialisation decides whether a clean-up runs at exit.
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitTlsOnce();
    curl_global_init(CURL_GLOBAL_ALL);
  });
}

EasyHandle NewEasyHandle() {
  InitCurlOnce();
  EasyHandle h(curl_easy_init());
  if (h) curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  return h;
}

}  // namespace morvex::curl
