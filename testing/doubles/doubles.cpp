#include "testing/doubles/doubles.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace morvex::doubles {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<ToolDoubles>> ToolDoubles::Create() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tool_doubles_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Error::FromErrno("mkdtemp"));
  std::unique_ptr<ToolDoubles> d(new ToolDoubles());
  d->dir_ = tmpl;
  std::error_code ec;
  fs::create_directories(d->BinDir(), ec);
  if (ec) return base::Fail(base::Errorf("create {}: {}", d->BinDir(), ec.message()));
  if (const char* path = getenv("PATH")) {
    d->hadPath_ = true;
    d->oldPath_ = path;
  }
  std::string path = d->BinDir() + (d->hadPath_ ? ":" + d->oldPath_ : "");
  setenv("PATH", path.c_str(), 1);
  return d;
}

ToolDoubles::~ToolDoubles() {
  if (hadPath_) {
    setenv("PATH", oldPath_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ToolDoubles::WriteData(const std::string& name, const std::string& content) {
  std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
}

void ToolDoubles::WriteTool(const std::string& tool, const std::string& body) {
  // Written beside and renamed into place, so a run never sees half a script.
  std::string path = BinDir() + "/" + tool;
  std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::trunc) << "#!/bin/sh\n" << body;
  chmod(tmp.c_str(), 0755);
  rename(tmp.c_str(), path.c_str());
}

void ToolDoubles::SetRunlevel(const std::string& output, int status) {
  WriteData("runlevel.out", output);
  WriteTool("runlevel", "cat '" + dir_ + "/runlevel.out'\nexit " + std::to_string(status) + "\n");
}

void ToolDoubles::SetLsbRelease(const std::string& id, const std::string& release, int status,
                                int releaseStatus) {
  if (releaseStatus < 0) releaseStatus = status;
  WriteData("lsb_id.out", "Distributor ID:\t" + id + "\n");
  WriteData("lsb_release.out", "Release:\t" + release + "\n");
  WriteTool("lsb_release",
            "case \"$*\" in\n"
            "  -i) cat '" +
                dir_ + "/lsb_id.out'; exit " + std::to_string(status) +
                " ;;\n"
                "  -r) cat '" +
                dir_ + "/lsb_release.out'; exit " + std::to_string(releaseStatus) +
                " ;;\n"
                "  *) exit 1 ;;\n"
                "esac\n");
}

void ToolDoubles::SetScripted(const std::string& tool, const std::string& output, int status,
                              bool hang) {
  WriteData(tool + ".out", output);
  std::string body = "printf '%s\\n' \"$@\" -- >> '" + dir_ + "/" + tool + ".args'\n";
  body += hang ? std::string("exec sleep 3600\n")
               : "cat '" + dir_ + "/" + tool + ".out'\nexit " + std::to_string(status) + "\n";
  WriteTool(tool, body);
}

std::string ToolDoubles::Args(const std::string& tool) const {
  std::ifstream in(dir_ + "/" + tool + ".args", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ToolDoubles::Remove(const std::string& tool) { unlink((BinDir() + "/" + tool).c_str()); }

}  // namespace morvex::doubles
