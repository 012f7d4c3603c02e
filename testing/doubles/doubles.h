// Package testing/doubles: stand-ins for the distribution and run-level tools ("lsb_release"
// and "runlevel") put first on PATH, answering as the test scripts them. Test-only;
// depends on base only.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace morvex::doubles {

// A temporary directory whose bin/ is put first on PATH while the object lives; the
// destructor restores PATH and removes the directory. Tools are absent until scripted.
class ToolDoubles {
 public:
  static base::Result<std::unique_ptr<ToolDoubles>> Create();
  ~ToolDoubles();
  ToolDoubles(const ToolDoubles&) = delete;
  ToolDoubles& operator=(const ToolDoubles&) = delete;

  std::string BinDir() const { return dir_ + "/bin"; }

  // "runlevel" prints output (its standard output) and exits with status.
  void SetRunlevel(const std::string& output, int status = 0);
  // "lsb_release -i" prints "Distributor ID:\t<id>", "lsb_release -r" prints
  // "Release:\t<release>", each with a line end; "-i" exits with status, "-r" with
  // releaseStatus (-1: the same). Other arguments print nothing and exit 1.
  void SetLsbRelease(const std::string& id, const std::string& release, int status = 0,
                     int releaseStatus = -1);
  // Takes a tool away again.
  void Remove(const std::string& tool);

 private:
  ToolDoubles() = default;
  void WriteTool(const std::string& tool, const std::string& body);
  void WriteData(const std::string& name, const std::string& content);

  std::string dir_;
  std::string oldPath_;
  bool hadPath_ = false;
};

}  // namespace morvex::doubles
