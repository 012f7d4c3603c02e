#include "base/curl.h"

#include <mutex>

namespace morvex::curl {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

EasyHandle NewEasyHandle() {
  InitCurlOnce();
  EasyHandle h(curl_easy_init());
  if (h) curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  return h;
}

}  // namespace morvex::curl
