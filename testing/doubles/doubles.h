// Package testing/doubles: stand-ins for system tools ("lsb_release", "runlevel", the package
// managers, "lscpu", "powershell") put first on PATH, answering as the test scripts them.
// Test-only; depends on base only.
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
  // A scripted tool: records its arguments (one a line, see Args), prints output on its
  // standard output and exits with status; with hang set it sleeps for an hour instead.
  // The named forms are the tools the inventory gatherers run.
  void SetScripted(const std::string& tool, const std::string& output, int status = 0,
                   bool hang = false);
  void SetDpkgQuery(const std::string& output, int status = 0, bool hang = false) {
    SetScripted("dpkg-query", output, status, hang);
  }
  void SetRpm(const std::string& output, int status = 0, bool hang = false) {
    SetScripted("rpm", output, status, hang);
  }
  void SetSnap(const std::string& output, int status = 0) { SetScripted("snap", output, status); }
  void SetLscpu(const std::string& output, int status = 0, bool hang = false) {
    SetScripted("lscpu", output, status, hang);
  }
  // "powershell" records each call and prints nothing.
  void SetPowershell() { SetScripted("powershell", "", 0); }
  // The arguments of every call of a scripted tool so far, one a line, each call ended by
  // a line "--"; empty when it never ran.
  std::string Args(const std::string& tool) const;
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
