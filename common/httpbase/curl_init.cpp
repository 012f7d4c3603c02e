#include "common/httpbase/curl_init.h"

#include <curl/curl.h>

#include <mutex>

namespace morvex::httpbase {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace morvex::httpbase
