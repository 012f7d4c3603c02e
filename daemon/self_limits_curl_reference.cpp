// Benchmark reference: a small program linking libcurl and OpenSSL that makes one HTTPS
// request (argv[1], the CA from SSL_CERT_FILE) and prints its resident set in kB.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/curl.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto handle = morvex::curl::NewEasyHandle();
  curl_easy_setopt(handle.get(), CURLOPT_URL, argv[1]);
  if (const char* ca = std::getenv("SSL_CERT_FILE")) {
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(
      handle.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) { return size * n; });
  if (curl_easy_perform(handle.get()) != CURLE_OK) return 1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) std::printf("%lld\n", std::atoll(line.c_str() + 6));
  }
  return 0;
}
