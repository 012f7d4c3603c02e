// Test support for the provider tests: a logger writing into memory, a temporary install
// tree the running executable seems to live in, and environment variables restored when a
// test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"

namespace morvex::apiserver::testutil {

namespace fs = std::filesystem;

class MemoryWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  // Lines holding every given text.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> texts) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto t : texts) all = all && line.find(t) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct CapturedLog {
  CapturedLog() { logger.SetOutput(writer); }
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  log::Logger logger;
};

// Waits for a condition with a generous deadline.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// root/P/D/morvex-service seems to be the running executable: D is the version directory,
// P the shared one.
class InstallTree {
 public:
  InstallTree() {
    std::string tmpl = (fs::temp_directory_path() / "apiserver-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    shared_ = root_ / "morvex";
    version_ = shared_ / "1.0.0.1";
    fs::create_directories(version_);
    pathutil::SetExecutablePathForTest((version_ / "morvex-service").string());
  }
  ~InstallTree() {
    pathutil::SetExecutablePathForTest("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  const fs::path& P() const { return shared_; }
  const fs::path& D() const { return version_; }

  static void Write(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path root_;
  fs::path shared_;
  fs::path version_;
};

// Sets or unsets variables for a test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace morvex::apiserver::testutil
