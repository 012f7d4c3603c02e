// Decoding 1000 package records against a plain JSON parse of the same records.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/inventory/gatherers/application/application.h"
#include "agent/inventory/gatherers/application/markedfields.h"

namespace {

using namespace morvex::inventory::gatherers;

struct Fixture {
  std::string marked;  // as dpkg-query prints it
  std::string plain;   // the same records as a JSON list
};

const Fixture& Records() {
  static Fixture f = [] {
    auto m = *application::Markers();
    Fixture out;
    out.plain = "[";
    for (int i = 0; i < 1000; ++i) {
      std::string name = "package-" + std::to_string(i);
      std::pair<std::string, std::string> rows[] = {
          {"Name", name},
          {"Publisher", "Some Team <team@example.org>"},
          {"Version", "2.36.1-8+deb12u1"},
          {"ApplicationType", "libs"},
          {"Architecture", "amd64"},
          {"Url", "https://www.example.org/software/" + name},
          {"Summary", "a library that does a number of useful things for other programs"},
          {"PackageId", name + "_2.36.1-8+deb12u1_amd64.deb"}};
      out.marked += '{';
      if (i > 0) out.plain += ',';
      out.plain += '{';
      bool first = true;
      for (const auto& [k, v] : rows) {
        if (!first) {
          out.marked += ',';
          out.plain += ',';
        }
        first = false;
        out.marked += "\"" + k + "\":\"" + m.startMarker + v + m.endMarker + "\"";
        out.plain += "\"" + k + "\":\"" + v + "\"";
      }
      out.marked += "},";
      out.plain += '}';
    }
    out.plain += ']';
    return out;
  }();
  return f;
}

void BM_ConvertToApplicationData(benchmark::State& state) {
  const auto& f = Records();
  for (auto _ : state) {
    auto data = application::convertToApplicationData(f.marked);
    if (!data || data->size() != 1000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_ConvertToApplicationData)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& f = Records();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(f.plain);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

}  // namespace
