// The recursive file listing of a tree of 4999 sub-directories (5000 with the start, so
// within the default limit) and under 500 matches, against a plain nftw walk of the tree.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <ftw.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/inventory/gatherers/file/file.h"

namespace {

namespace fs = std::filesystem;
using namespace morvex::inventory::gatherers;

struct Tree {
  std::string root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "file_walk_bench_XXXXXX").string();
    root = mkdtemp(tmpl.data());
    int dirs = 0, files = 0;
    for (int top = 0; top < 148; ++top) {
      std::string d = root + "/d" + std::to_string(top);
      fs::create_directory(d);
      ++dirs;
      for (int sub = 0; sub < 49 && top < 99; ++sub) {
        std::string s = d + "/s" + std::to_string(sub);
        fs::create_directory(s);
        ++dirs;
        std::ofstream(s + "/data.bin") << "x";
        if (files < 400 && sub % 12 == 0) {
          std::ofstream(s + "/app.log") << "x";
          ++files;
        }
      }
    }
    if (dirs != 4999) abort();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Tree& TheTree() {
  static Tree t;
  return t;
}

void BM_GetFiles(benchmark::State& state) {
  const Tree& t = TheTree();
  for (auto _ : state) {
    std::vector<std::string> found;
    auto err = file::getFiles(t.root, {"*.log"}, true, 500, 5000, found);
    if (err || found.empty() || found.size() >= 500) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_GetFiles)->Unit(benchmark::kMillisecond);

std::size_t matches = 0;
int Visit(const char* path, const struct stat*, int type, struct FTW* ftw) {
  if (type == FTW_F && fnmatch("*.log", path + ftw->base, 0) == 0) ++matches;
  return 0;
}

void BM_Nftw(benchmark::State& state) {
  const Tree& t = TheTree();
  for (auto _ : state) {
    matches = 0;
    nftw(t.root.c_str(), Visit, 64, FTW_PHYS);
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_Nftw)->Unit(benchmark::kMillisecond);

}  // namespace
