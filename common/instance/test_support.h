// Test support for package instance: a temporary install tree the running executable seems
// to live in, and a logger writing into memory. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"

namespace morvex::instance::testsupport {

namespace fs = std::filesystem;

class MemoryWriter final : public log::Writer {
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
  // The lines holding text.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// root/P/1.0.0.1/morvex-service is the running executable: the hybrid directory is
// root/P/hybrid. The process logger writes into Log().
class HybridTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "instance-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "1.0.0.1");
    pathutil::SetExecutablePathForTest((root_ / "1.0.0.1" / "morvex-service").string());
    log::GetLogger().SetOutput(log_);
  }
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }

  fs::path Hybrid() const { return root_ / "hybrid"; }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(Hybrid());
    std::ofstream(Hybrid() / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Hybrid() / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  unsigned Mode(const std::string& name) const {
    struct stat st;
    if (::lstat((Hybrid() / name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Every entry of the hybrid directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (!fs::exists(Hybrid())) return names;
    for (const auto& e : fs::directory_iterator(Hybrid())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  MemoryWriter& Log() { return *log_; }

  fs::path root_;
  std::shared_ptr<MemoryWriter> log_ = std::make_shared<MemoryWriter>();
};

}  // namespace morvex::instance::testsupport
