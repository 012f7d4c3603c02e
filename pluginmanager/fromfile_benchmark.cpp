// "--exec --file" of a "Once" plug-in that exits 0, from packages of 10 and 200 MiB (2,000
// files of deflated random data each), run as a child of a fresh install tree: the program's
// extra time for the larger package against the same difference of the bare work (an EVP MD5
// of the package and a plain libzip extraction), both measured in the same iteration, so the
// fixed costs (start, log, database, reports, the plug-in run) cancel; and the peak resident
// sizes of the two runs.
//
// Counters: bin10_ms, bin200_ms, ref10_ms, ref200_ms (means), ratio = (bin200 - bin10) /
// (ref200 - ref10), rss10_kib, rss200_kib (largest) and rss_diff_kib.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/metadata/fake_metadata.h"
#include "testing/process/run_program.h"
#include "testing/server/fake_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kManager = PLUGIN_MANAGER_PATH;
constexpr int kFiles = 2000;

// The package: its manifest, the entry point and kFiles files of random data, deflated.
void MakePackage(const std::string& path, size_t totalBytes) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) std::abort();
  auto add = [&](const std::string& name, std::string data, unsigned mode) {
    void* copy = std::malloc(data.size() + 1);
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) std::abort();
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
  };
  add("config.json",
      R"({"name": "bench", "version": "1.0", "pluginType": "Once", "osType": "linux",)"
      R"( "arch": "all", "runPath": "bin/run", "timeout": "60"})",
      0100644);
  add("bin/run", "#!/bin/sh\nexit 0\n", 0100755);
  std::mt19937_64 random(totalBytes);
  const size_t each = totalBytes / kFiles;
  for (int i = 0; i < kFiles; ++i) {
    std::string data(each, '\0');
    for (size_t j = 0; j + 8 <= data.size(); j += 8) {
      uint64_t r = random();
      std::memcpy(&data[j], &r, 8);
    }
    add("data/" + std::to_string(i / 100) + "/" + std::to_string(i), std::move(data), 0100644);
  }
  if (zip_close(z) != 0) std::abort();
}

// The bare work: the package's MD5 through EVP, then every entry written below dest.
void Reference(const std::string& package, const std::string& dest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  ::close(in);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  benchmark::DoNotOptimize(digest);

  int err = 0;
  zip_t* z = zip_open(package.c_str(), ZIP_RDONLY, &err);
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    fs::path target = fs::path(dest) / zip_get_name(z, index, 0);
    fs::create_directories(target.parent_path());
    zip_file_t* f = zip_fopen_index(z, index, 0);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) {
      if (::write(out, buf, static_cast<size_t>(n)) != n) std::abort();
    }
    ::close(out);
    zip_fclose(f);
  }
  zip_discard(z);
}

struct ChildRun {
  double ms = 0;
  long maxRssKib = 0;
  int status = -1;
};

ChildRun RunManager(const std::string& program, const std::string& package,
                    const std::vector<std::string>& env) {
  std::vector<std::string> args = {program, "--exec", "--file", package};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildRun run;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.maxRssKib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void BM_ExecFromFileScaling(benchmark::State& state) {
  const fs::path root = fs::path(kManager).parent_path() / "fromfile-benchmark";
  fs::remove_all(root);
  fs::create_directories(root / "1.0.0.0");
  const std::string program = (root / "1.0.0.0" / "vyq-plugin-manager").string();
  fs::copy_file(kManager, program);
  const std::string small = (root / "p10.zip").string();
  const std::string large = (root / "p200.zip").string();
  MakePackage(small, size_t{10} << 20);
  MakePackage(large, size_t{200} << 20);

  morvex::server::FakeServer server;
  morvex::metadata::FakeMetadataService md;
  server.SetReply("POST", "/tarsk/api/metrics", {200, "{}"});
  server.SetReply("POST", "/tarsk/api/v1/plugin/report_status", {200, "{}"});
  std::ofstream(root / "ca.pem") << server.CA().CertPem();
  std::vector<std::string> env = morvex::testing_process::CurrentEnvironmentWithout(
      {"COMP_LINE=", "COMP_POINT=", "MORVEX_PELLON_"});
  env.push_back("MORVEX_PELLON_SERVER_HOST=" + server.HostPort());
  env.push_back("MORVEX_PELLON_CERT_PATH=" + (root / "ca.pem").string());
  env.push_back("MORVEX_PELLON_METADATA_ADDRESS=" + md.Address());

  double bin[2] = {0, 0}, ref[2] = {0, 0};
  long rss[2] = {0, 0};
  int rounds = 0;
  for (auto _ : state) {
    for (int which = 0; which < 2; ++which) {
      const std::string& package = which == 0 ? small : large;
      // A fresh plug-in directory and database each time, the disk quiet before each run.
      fs::remove_all(root / "plugin");
      fs::remove_all(root / "ref");
      ::sync();
      ChildRun run = RunManager(program, package, env);
      if (run.status != 0) state.SkipWithError("the plug-in manager failed");
      bin[which] += run.ms;
      rss[which] = std::max(rss[which], run.maxRssKib);
      ::sync();
      auto start = Clock::now();
      Reference(package, (root / "ref").string());
      ref[which] += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ++rounds;
  }
  fs::remove_all(root);
  if (rounds == 0) return;
  for (int i = 0; i < 2; ++i) {
    bin[i] /= rounds;
    ref[i] /= rounds;
  }
  state.counters["bin10_ms"] = bin[0];
  state.counters["bin200_ms"] = bin[1];
  state.counters["ref10_ms"] = ref[0];
  state.counters["ref200_ms"] = ref[1];
  state.counters["ratio"] = (bin[1] - bin[0]) / (ref[1] - ref[0]);
  state.counters["rss10_kib"] = static_cast<double>(rss[0]);
  state.counters["rss200_kib"] = static_cast<double>(rss[1]);
  state.counters["rss_diff_kib"] = static_cast<double>(rss[1] - rss[0]);
}
BENCHMARK(BM_ExecFromFileScaling)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
