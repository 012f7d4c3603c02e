// Test support for package flagging: a temporary install tree, a log capture and the fake
// metadata service pointed at by the metadata address setting.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::flagging {

// Keeps every line a logger writes.
class CaptureWriter : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of the given pieces.
  size_t Count(std::initializer_list<std::string> pieces) const {
    size_t n = 0;
    for (const auto& line : Lines()) {
      bool all = true;
      for (const auto& p : pieces) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An install tree P/1.0/morvex-service under the test's temporary directory, the running
// executable pointed at it, and a fake metadata service behind the address setting.
// A temporary install tree and captured logs, without any server: the fixture for tests
// that fork (a child of a process with server threads may deadlock on their locks).
class InstallTree : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::path(testing::TempDir()) /
            ("flagging_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "1.0");
    pathutil::SetExecutablePathForTest((root_ / "1.0" / "morvex-service").string());
    capture_ = std::make_shared<CaptureWriter>();
    logger_.SetOutput(capture_);
    log::GetLogger().SetOutput(capture_);
  }
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    std::filesystem::remove_all(root_);
  }

  // P/config/<name> and D/config/<name>.
  std::string PFile(const std::string& name) const { return (root_ / "config" / name).string(); }
  std::string DFile(const std::string& name) const {
    return (root_ / "1.0" / "config" / name).string();
  }
  static void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  std::shared_ptr<CaptureWriter> capture_;
  log::Logger logger_;
};

// The install tree with the fake metadata service exported as the metadata address.
class InstallTreeTest : public InstallTree {
 protected:
  void SetUp() override {
    InstallTree::SetUp();
    md_.ExportAddress();
  }

  metadata::FakeMetadataService md_;
};

}  // namespace morvex::flagging
