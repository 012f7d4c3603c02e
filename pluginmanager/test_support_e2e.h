// Test support for the plug-in manager's end-to-end tests: a temporary install tree beside
// the built program (P/1.0.0.0/vyq-plugin-manager, so its plug-in directory is P/plugin and
// its cache P/cache) whose runs reach the fake management server and metadata service, and
// the in-process library pointed at the same tree. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/pathutil/pathutil.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/process/run_program.h"
#include "testing/server/fake_server.h"

namespace morvex::pluginmanager::testsupport {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The machine's plug-in arch word, and one that is not it.
inline std::string LocalArch() {
  utsname u{};
  ::uname(&u);
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "x64";
  if (m.find("86") != std::string::npos) return "x86";
  if (m.find("arm") != std::string::npos || m.find("aarch") != std::string::npos) return "arm";
  return "unknown";
}
inline std::string OtherArch() { return LocalArch() == "arm" ? "x64" : "arm"; }

class InstallTree : public ::testing::Test {
 protected:
  // manager: the built program, linked (or copied) into the tree.
  explicit InstallTree(std::string manager) : manager_(std::move(manager)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::path(manager_).parent_path() / "pm-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Others may enter (runs as another user).
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    version_ = root_ / "1.0.0.0";
    fs::create_directories(version_);
    std::error_code ec;
    fs::create_hard_link(manager_, Program(), ec);
    if (ec) fs::copy_file(manager_, Program());
    std::ofstream(root_ / "ca.pem") << server_.CA().CertPem();
    server_.SetReply("POST", "/tarsk/api/metrics", {200, "{}"});
    pathutil::SetExecutablePathForTest(Program());
  }
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    std::filesystem::remove_all(root_);
  }

  std::string Program() const { return (version_ / "vyq-plugin-manager").string(); }
  std::filesystem::path PluginDir() const { return root_ / "plugin"; }
  std::filesystem::path LockDir() const { return root_ / "cache" / "plugin-manager"; }
  // What the runs have logged.
  std::string LogText() const { return ReadFile(version_ / "log" / "vyq_plugin_manager.log"); }

  // The environment of a run: this process's, pointed at the fakes.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = testing_process::CurrentEnvironmentWithout(
        {"COMP_LINE=", "COMP_POINT=", "MORVEX_PELLON_", "PLUGIN_DIR=", "PRE_PLUGIN_DIR="});
    env.push_back("MORVEX_PELLON_SERVER_HOST=" + server_.HostPort());
    env.push_back("MORVEX_PELLON_CERT_PATH=" + (root_ / "ca.pem").string());
    env.push_back("MORVEX_PELLON_METADATA_ADDRESS=" + md_.Address());
    return env;
  }
  testing_process::Outcome Run(const std::vector<std::string>& args,
                               const std::function<void(pid_t)>& started = {}) const {
    return testing_process::RunProgram(Program(), args, Env(), started);
  }

  std::string manager_;
  std::filesystem::path root_;
  std::filesystem::path version_;
  server::FakeServer server_;
  metadata::FakeMetadataService md_;
};

}  // namespace morvex::pluginmanager::testsupport
