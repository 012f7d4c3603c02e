// The store's signing and key generation from 4 threads against the same work done with EVP
// directly: the store's locks must not serialise the RSA work. Run with
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true and compare the best
// rates.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <string>

#include "agent/cryptdata/cryptdata.h"

namespace morvex::cryptdata {
namespace {

constexpr int kThreads = 4;
const std::string kData = "a text of some length that is signed again and again";

Store& SharedStore() {
  static Store* store = [] {
    auto* s = new Store();
    for (int i = 0; i < kThreads; ++i) (void)s->GenRsaKey("k" + std::to_string(i), 1 << 30);
    return s;
  }();
  return *store;
}

EVP_PKEY* EvpKey(int i) {
  static std::array<EVP_PKEY*, kThreads> keys = [] {
    std::array<EVP_PKEY*, kThreads> k{};
    for (auto& key : k) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
    return k;
  }();
  return keys[static_cast<std::size_t>(i)];
}

void BM_StoreSignData(benchmark::State& state) {
  Store& store = SharedStore();
  const std::string id = "k" + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(store.SignData(id, kData));
}
BENCHMARK(BM_StoreSignData)->Threads(kThreads)->UseRealTime();

void BM_EvpSign(benchmark::State& state) {
  EVP_PKEY* key = EvpKey(state.thread_index());
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(kData.data(), kData.size(), md, &mdLen, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_MAX);
    std::string sig(256, '\0');
    std::size_t size = sig.size();
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, md, mdLen);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_EvpSign)->Threads(kThreads)->UseRealTime();

void BM_StoreGenRsaKey(benchmark::State& state) {
  Store& store = SharedStore();
  for (auto _ : state) {
    auto key = store.GenRsaKey("", 3600);
    if (key) (void)store.RemoveRsaKey(key->Id);
  }
}
BENCHMARK(BM_StoreGenRsaKey)->Threads(kThreads)->UseRealTime();

void BM_EvpGenRsaKey(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_EvpGenRsaKey)->Threads(kThreads)->UseRealTime();

}  // namespace
}  // namespace morvex::cryptdata
