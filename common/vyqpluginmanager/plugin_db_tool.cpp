// Test helper: one process that opens the plug-in database of an installation and acts on
// it, so tests can have several processes meet at the file.
//   plugin_db_tool EXE open GO            waits for the file GO, opens, prints the keys
//   plugin_db_tool EXE hold MARK RELEASE NAME
//                                         opens, writes its pid to MARK, waits for the
//                                         file RELEASE, inserts a record NAME, closes
//   plugin_db_tool EXE insert MARK NAME   writes its pid to MARK, opens (waiting for the
//                                         lock), inserts a record NAME, prints its key
// EXE is the executable path the installation's directories are found from.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/installed_plugins.h"

namespace {

using namespace morvex;

class StderrWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
  }
};

bool WaitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void WritePid(const std::string& path) {
  std::ofstream(path + ".tmp") << ::getpid();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

int Report(const base::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  log::GetLogger().SetOutput(std::make_shared<StderrWriter>());
  pathutil::SetExecutablePathForTest(argv[1]);
  std::string command = argv[2];
  vyqpluginmanager::PluginInfo info;
  if (command == "open") {
    if (!WaitForFile(argv[3])) return 3;
    auto db = vyqpluginmanager::loadInstalledPlugins(false);
    if (!db) return Report(db.error());
    auto all = db->FindAll();
    if (!all) return Report(all.error());
    for (int64_t key : all->keys) std::printf("%lld\n", static_cast<long long>(key));
    return 0;
  }
  if (command == "hold" && argc == 6) {
    auto db = vyqpluginmanager::loadInstalledPlugins(false);
    if (!db) return Report(db.error());
    WritePid(argv[3]);
    if (!WaitForFile(argv[4])) return 3;
    info.Name = argv[5];
    if (auto key = db->Insert(info); !key) return Report(key.error());
    return 0;
  }
  if (command == "insert" && argc == 5) {
    WritePid(argv[3]);
    info.Name = argv[4];
    auto key = vyqpluginmanager::insertNewInstalledPlugin(info);
    if (!key) return Report(key.error());
    std::printf("%lld\n", static_cast<long long>(*key));
    return 0;
  }
  return 2;
}
