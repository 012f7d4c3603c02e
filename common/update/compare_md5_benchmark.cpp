// CompareFileMD5 of a 256 MiB file against a plain EVP MD5 loop over the same file, and the
// resident memory the comparison adds (peak resident set, reset before each run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/update/update.h"
#include "common/util/core/util.h"

namespace {

constexpr size_t kFileSize = size_t{256} << 20;

// The file, written on first use and removed when the program ends.
struct File {
  File() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/compare_md5_benchmark_" +
           std::to_string(::getpid());
    std::vector<char> chunk(size_t{1} << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0; written < kFileSize; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  ~File() { std::remove(path.c_str()); }
  std::string path;
};

const std::string& TestFile() {
  static const File file;
  return file.path;
}

// A field of /proc/self/status in KiB.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CompareFileMD5(benchmark::State& state) {
  const std::string& file = TestFile();
  const std::string md5 = *morvex::util::ComputeMd5(file);
  long growth = 0;
  for (auto _ : state) {
    ResetPeakResident();
    long before = StatusKiB("VmRSS:");
    auto r = morvex::update::CompareFileMD5(file, md5);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    growth = std::max(growth, StatusKiB("VmHWM:") - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["resident_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_CompareFileMD5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectEvpMd5(benchmark::State& state) {
  const std::string& file = TestFile();
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    static unsigned char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DirectEvpMd5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
