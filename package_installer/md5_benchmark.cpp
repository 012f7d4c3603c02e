// md5file of a 64 MiB file in the page cache against OpenSSL's MD5 reading the file the same
// way (8,192-byte fread blocks).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "package_installer/md5.h"

namespace morvex::installer {
namespace {

constexpr std::size_t kFileSize = std::size_t{64} << 20;

// The file, written (and so cached) once; removed at exit.
const std::string& CachedFile() {
  struct File {
    File() {
      char name[] = "/tmp/morvex_installer_md5_bench.XXXXXX";
      int fd = ::mkstemp(name);
      path = name;
      std::mt19937 random(7);
      std::vector<unsigned> block(1 << 16);
      for (std::size_t written = 0; written < kFileSize;) {
        for (unsigned& v : block) v = random();
        std::size_t n = block.size() * sizeof(unsigned);
        written += static_cast<std::size_t>(::write(fd, block.data(), n));
      }
      ::close(fd);
    }
    ~File() { ::unlink(path.c_str()); }
    std::string path;
  };
  static File file;
  return file.path;
}

void BM_Md5File(benchmark::State& state) {
  const std::string& path = CachedFile();
  for (auto _ : state) benchmark::DoNotOptimize(md5file(path.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Md5File)->Unit(benchmark::kMillisecond);

void BM_OpenSslMd5File(benchmark::State& state) {
  const std::string& path = CachedFile();
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    unsigned char block[8192];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) {
      EVP_DigestUpdate(ctx, block, n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    std::fclose(file);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpenSslMd5File)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvex::installer
