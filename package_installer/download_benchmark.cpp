// download_file of a 128 MiB package from the fake server over loopback HTTPS against a bare
// libcurl download of the same URL into a file (fwrite), both verifying against the same CA
// file, in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

#include "package_installer/http_request.h"
#include "package_installer/net_test_support.h"
#include "testing/server/fake_server.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

constexpr std::size_t kPackageSize = std::size_t{128} << 20;

struct Rig {
  Rig() {
    tree.WriteCA(server.CA().CertPem());
    server.SetReply("GET", "/package.zip", server::Reply(200, std::string(kPackageSize, 'z')));
    url = "https://localhost:" + std::to_string(server.Port()) + "/package.zip";
  }
  InstallTree tree;
  server::FakeServer server;
  std::string url;
  std::string File() const { return tree / "package.zip"; }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_DownloadFile(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    if (!HttpRequest::download_file(rig.url, rig.File())) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_BareCurlDownload(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    std::FILE* file = std::fopen(rig.File().c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, rig.url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, rig.tree.CAFile().c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, file);  // libcurl's default callback: fwrite
    CURLcode res = curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::fclose(file);
    if (res != CURLE_OK) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}
BENCHMARK(BM_BareCurlDownload)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace
}  // namespace morvex::installer
