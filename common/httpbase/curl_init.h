// One-time set-up of libcurl for the whole process.
#pragma once

namespace morvex::httpbase {

// Calls curl_global_init exactly once in the process (later calls return at once). Call it
// from main before starting threads; every libcurl user here calls it too, as a safety net.
void InitCurlOnce();

}  // namespace morvex::httpbase
