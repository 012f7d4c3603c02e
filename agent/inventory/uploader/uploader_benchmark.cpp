// Converting, hashing and compressing 1000 application records for an upload, against a
// direct JSON dump, MD5 and level-7 raw deflate of the same records.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/inventory/model/content.h"
#include "agent/inventory/uploader/uploader.h"

namespace {

using namespace morvex::inventory;

std::vector<model::ApplicationData> Records() {
  std::vector<model::ApplicationData> out;
  for (int i = 0; i < 1000; ++i) {
    model::ApplicationData a;
    a.Name = "package-" + std::to_string(i);
    a.Publisher = "Some Team <team@example.org>";
    a.Version = "2.36.1-8+deb12u1";
    a.ApplicationType = "libs";
    a.Architecture = "x86_64";
    a.URL = "https://www.example.org/software/" + a.Name;
    a.Summary = "a library that does a number of useful things for other programs";
    a.PackageId = a.Name + "_2.36.1-8+deb12u1_amd64.deb";
    out.push_back(std::move(a));
  }
  return out;
}

// A store that knows no hash, so every item goes in full.
class NoHashes final : public uploader::Optimizer {
 public:
  std::string GetContentHash(const std::string&) override { return ""; }
  morvex::base::Result<void> UpdateContentHash(const std::string&, const std::string&) override {
    return {};
  }
};

class NoSender final : public uploader::JYVCaller {
 public:
  morvex::base::Result<void> PutInventory(const model::PutInventoryInput&) override { return {}; }
};

// The gathered item, the converted upload items, the hash and the compressed body.
void BM_UploaderConvertHashCompress(benchmark::State& state) {
  const auto records = Records();
  uploader::InventoryUploader up(std::make_unique<NoSender>(), std::make_unique<NoHashes>());
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<model::Item> items = {model::NewItem(
        model::kApplication, morvex::jsonutil::ToValue(records), "2024-05-01T08:30:00Z")};
    auto [lists, err] = up.ConvertToJYVInventoryItems(items);
    if (err) state.SkipWithError("convert failed");
    auto text = morvex::jsonutil::Marshal(lists.optimized);
    auto body = uploader::Compress(text.value());
    bytes = body.value().size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UploaderConvertHashCompress)->Unit(benchmark::kMicrosecond);

// The same records dumped once, hashed and deflated directly.
void BM_DirectDumpMd5Deflate(benchmark::State& state) {
  const auto records = Records();
  size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : records) {
      list.push_back({{"ApplicationType", a.ApplicationType},
                      {"Architecture", a.Architecture},
                      {"Name", a.Name},
                      {"PackageId", a.PackageId},
                      {"Publisher", a.Publisher},
                      {"Summary", a.Summary},
                      {"URL", a.URL},
                      {"Version", a.Version}});
    }
    const std::string text = list.dump();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
    z_stream zs{};
    deflateInit2(&zs, 7, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, text.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    bytes = zs.total_out;
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out);
  }
  state.counters["deflated_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DirectDumpMd5Deflate)->Unit(benchmark::kMicrosecond);

}  // namespace
