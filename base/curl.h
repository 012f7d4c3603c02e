// Package curl: the process-wide libcurl set-up and an owned easy handle. Each program sets
// its own transfer options (proxy rule, CA, time-outs) on the handle. Depends on libcurl
// only.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace morvex::curl {

// Sets up the TLS library once so that it stays usable until the process has ended: it
// does not tear itself down at exit, when threads may still be in a handshake. Every user
// of TLS calls it before its first TLS object.
void InitTlsOnce();

// InitTlsOnce, then curl_global_init, exactly once in the process (later calls return at
// once). Call it from main before starting threads; NewEasyHandle calls it too, as a
// safety net.
void InitCurlOnce();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// An easy handle, freed with the owner; empty when libcurl could not make one.
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A new easy handle in signal-free mode (CURLOPT_NOSIGNAL: time-outs never raise
// signals, so any thread may use it).
EasyHandle NewEasyHandle();

}  // namespace morvex::curl
