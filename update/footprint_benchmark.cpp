// Peak resident memory of a forced update ("-f") with a 256 MiB package against a 1 MiB one,
// in the same run: download, checksum and unpacking each stream, so the large package should
// cost the updater next to nothing more. The program runs under GNU time (its %M figure, the
// child's peak resident set in KiB) in a temporary install tree beside it, against the fake
// server over loopback HTTPS.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "common/update/test_support.h"
#include "testing/process/run_program.h"
#include "testing/server/fake_server.h"
#include "testing/zip/zip_builder.h"

namespace morvex::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTime = "/usr/bin/time";

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Bytes that do not compress, so the package is as large as its payload.
std::string Noise(size_t size) {
  std::mt19937_64 gen(42);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

struct Rig {
  Rig() {
    std::string tmpl = (fs::path(UPDATER_PATH).parent_path() / "upd-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    fs::create_directories(root / BUILD_VERSION);
    fs::create_directories(root / "work");
    fs::create_directories(root / "tmp");
    fs::copy_file(UPDATER_PATH, root / BUILD_VERSION / "morvex_pellon_update");
    std::ofstream(root / "ca.pem") << server.CA().CertPem();
    server.SetReply("POST", "/tarsk/api/metrics", {200, "{}"});
  }
  ~Rig() { fs::remove_all(root); }

  // Serves a package whose payload has `mib` MiB; returns the arguments of its forced update.
  std::vector<std::string> Package(int mib) {
    const std::string version = fmt::format("9.9.{}.0", mib);
    const std::string zip = testing_zip::MakeZip({
        {version + "/morvex-service",
         sizeof(void*) == 8 ? testsupport::ElfHeader(ELFCLASS64, ELFOSABI_NONE, EM_X86_64)
                            : testsupport::ElfHeader(ELFCLASS32, ELFOSABI_NONE, EM_386),
         0100755},
        {version + "/update_install", "#!/bin/sh\nexit 0\n", 0100755},
        {version + "/payload.bin", Noise(size_t(mib) << 20), 0100644},
    });
    const std::string path = "/pkg/" + version + "_linux.zip";
    server.SetReply("GET", path, {200, zip});
    return {"-f", "--url", server.URL(path), "--md5", Md5Hex(zip)};
  }

  // The peak resident set of one run in KiB, or -1.
  long PeakKiB(const std::vector<std::string>& args) {
    std::vector<std::string> env =
        testing_process::CurrentEnvironmentWithout({"MORVEX_PELLON_", "TMPDIR="});
    env.push_back("MORVEX_PELLON_SERVER_HOST=" + server.HostPort());
    env.push_back("MORVEX_PELLON_CERT_PATH=" + (root / "ca.pem").string());
    env.push_back("MORVEX_PELLON_METADATA_ADDRESS=127.0.0.1:1");
    env.push_back("TMPDIR=" + (root / "tmp").string());
    std::vector<std::string> timed = {"-f",
                                      "peak %M",
                                      "--",
                                      "/bin/sh",
                                      "-c",
                                      "cd \"$0\" && exec \"$@\"",
                                      (root / "work").string(),
                                      (root / BUILD_VERSION / "morvex_pellon_update").string()};
    timed.insert(timed.end(), args.begin(), args.end());
    auto outcome = testing_process::RunProgram(kTime, timed, env);
    size_t at = outcome.err.rfind("peak ");
    if (outcome.status != 0 || at == std::string::npos) return -1;
    return std::stol(outcome.err.substr(at + 5));
  }

  fs::path root;
  server::FakeServer server;
};

// Arg: the payload in MiB.
void BM_ForcedUpdatePeakResident(benchmark::State& state) {
  static Rig rig;
  const int mib = static_cast<int>(state.range(0));
  const auto args = rig.Package(mib);
  long peak = 0;
  for (auto _ : state) {
    long kib = rig.PeakKiB(args);
    if (kib < 0) {
      state.SkipWithError("the update failed");
      return;
    }
    peak = std::max(peak, kib);
  }
  state.counters["peak_KiB"] = static_cast<double>(peak);
  fs::remove_all(rig.root / fmt::format("9.9.{}.0", mib));
  fs::remove_all(rig.root / "work");
  fs::create_directories(rig.root / "work");
}
BENCHMARK(BM_ForcedUpdatePeakResident)
    ->Arg(1)
    ->Arg(256)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace morvex::update
