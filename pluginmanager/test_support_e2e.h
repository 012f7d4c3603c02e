// Test support for the plug-in manager's end-to-end tests: the shared install tree with the
// program as P/1.0.0.0/vyq-plugin-manager (so its plug-in directory is P/plugin and its cache
// P/cache), and the in-process library pointed at the same tree. Test code only.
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
#include "testing/installtree/install_tree.h"

namespace morvex::pluginmanager::testsupport {

using testing_installtree::ReadFile;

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

class InstallTree : public testing_installtree::InstallTree {
 protected:
  // manager: the built program, linked (or copied) into the tree.
  explicit InstallTree(std::string manager)
      : testing_installtree::InstallTree(
            {.program = std::move(manager),
             .name = "vyq-plugin-manager",
             .prefix = "pm-e2e",
             .dropEnv = {"COMP_LINE=", "COMP_POINT=", "PLUGIN_DIR=", "PRE_PLUGIN_DIR="}}) {}

  void SetUp() override {
    testing_installtree::InstallTree::SetUp();
    pathutil::SetExecutablePathForTest(Program());
  }
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    testing_installtree::InstallTree::TearDown();
  }

  std::filesystem::path PluginDir() const { return root_ / "plugin"; }
  std::filesystem::path LockDir() const { return root_ / "cache" / "plugin-manager"; }
  // What the runs have logged.
  std::string LogText() const { return ReadFile(version_ / "log" / "vyq_plugin_manager.log"); }
};

}  // namespace morvex::pluginmanager::testsupport
