// Test support for the end-to-end tests of the agent family's programs: a temporary install
// tree P/<version>/<program> beside the built program (hard-linked, or copied), whose runs
// reach the fake management server and metadata service through the environment. Test code
// only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/metadata/fake_metadata.h"
#include "testing/process/run_program.h"
#include "testing/server/fake_server.h"

namespace morvex::testing_installtree {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TreeOptions {
  std::string program;  // the built program
  std::string name;     // its name in the tree
  std::string version = "1.0.0.0";
  std::string prefix = "e2e";  // of the tree's directory name
  // Variables of this process's environment the runs do not get (name prefixes), besides
  // every "MORVEX_PELLON_" one.
  std::vector<std::string> dropEnv;
};

class InstallTree : public ::testing::Test {
 protected:
  explicit InstallTree(TreeOptions options) : options_(std::move(options)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    std::string tmpl =
        (fs::path(options_.program).parent_path() / (options_.prefix + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Others may enter (runs as another user).
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    version_ = root_ / options_.version;
    fs::create_directories(version_);
    std::error_code ec;
    fs::create_hard_link(options_.program, Program(), ec);
    if (ec) fs::copy_file(options_.program, Program());
    std::ofstream(root_ / "ca.pem") << server_.CA().CertPem();
    server_.SetReply("POST", "/tarsk/api/metrics", {200, "{}"});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Program() const { return (version_ / options_.name).string(); }

  // The environment of a run: this process's, pointed at the fakes.
  std::vector<std::string> Env() const {
    std::vector<std::string> drop = options_.dropEnv;
    drop.push_back("MORVEX_PELLON_");
    std::vector<std::string> env = testing_process::CurrentEnvironmentWithout(drop);
    env.push_back("MORVEX_PELLON_SERVER_HOST=" + server_.HostPort());
    env.push_back("MORVEX_PELLON_CERT_PATH=" + (root_ / "ca.pem").string());
    env.push_back("MORVEX_PELLON_METADATA_ADDRESS=" + md_.Address());
    return env;
  }
  testing_process::Outcome Run(const std::vector<std::string>& args,
                               const std::function<void(pid_t)>& started = {}) const {
    return testing_process::RunProgram(Program(), args, Env(), started);
  }

  TreeOptions options_;
  std::filesystem::path root_;
  std::filesystem::path version_;
  server::FakeServer server_;
  metadata::FakeMetadataService md_;
};

}  // namespace morvex::testing_installtree
