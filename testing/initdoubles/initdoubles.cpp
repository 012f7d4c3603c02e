#include "testing/initdoubles/initdoubles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace morvex::initdoubles {
namespace {

base::Result<void> WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(base::Error::FromErrno("create " + path));
  out << content;
  out.close();
  if (!out) return base::Fail(base::Error::FromErrno("write " + path));
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::Error::FromErrno("chmod " + path));
  return {};
}

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        RemoveTree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string DoubleScript(const std::string& dir, const std::string& tool) {
  return "#!/bin/sh\n"
         "dir=" +
         ShellQuote(dir) + "\ntool=" + ShellQuote(tool) +
         "\n"
         "line=\"$tool\"\n"
         "for a in \"$@\"; do line=\"$line $a\"; done\n"
         "printf '%s\\n' \"$line\" >> \"$dir/calls\"\n"
         "found=\n"
         "i=0\n"
         "while [ -e \"$dir/responses/$i.key\" ]; do\n"
         "  if [ \"$(cat \"$dir/responses/$i.key\")\" = \"$line\" ]; then found=$i; fi\n"
         "  i=$((i+1))\n"
         "done\n"
         "if [ -n \"$found\" ]; then\n"
         "  cat \"$dir/responses/$found.out\"\n"
         "  exit \"$(cat \"$dir/responses/$found.rc\")\"\n"
         "fi\n"
         "exit 0\n";
}

struct NamespaceState {
  std::mutex mu;
  bool entered = false;
  std::optional<base::Error> failure;
  std::vector<std::string> mounted;  // our memory file systems over the service directories
};

NamespaceState& nsState() {
  static NamespaceState s;
  return s;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

base::Result<void> MountTmpfs(const std::string& target) {
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return base::Fail(base::Error::FromErrno("mount tmpfs on " + target));
  }
  return {};
}

base::Result<void> Enter() {
  if (::geteuid() != 0) return base::Fail(base::Error("not running as root"));
  if (ThreadCount() > 1) {
    return base::Fail(base::Error("other threads run, a mount namespace cannot be entered"));
  }
  if (::unshare(CLONE_NEWNS) != 0) return base::Fail(base::Error::FromErrno("unshare -m"));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno("make / private"));
  }
  char tmpl[] = "/tmp/initdoubles-ns.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::Error::FromErrno("mkdtemp"));
  std::string scratch = tmpl;
  auto mounted = MountTmpfs(scratch);
  if (!mounted) {
    ::rmdir(scratch.c_str());
    return mounted;
  }
  ::mkdir((scratch + "/upper").c_str(), 0755);
  ::mkdir((scratch + "/work").c_str(), 0755);
  std::string options = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
  int rc = ::mount("overlay", "/etc", "overlay", 0, options.c_str());
  int err = errno;
  // The overlay keeps its own hold on the scratch file system.
  ::umount2(scratch.c_str(), MNT_DETACH);
  ::rmdir(scratch.c_str());
  if (rc != 0) return base::Fail(base::Error::FromErrno(err, "mount an overlay on /etc"));
  return {};
}

}  // namespace

std::vector<std::string> DefaultTools() {
  return {"systemctl", "service", "chkconfig", "initctl", "runlevel"};
}

base::Result<std::unique_ptr<InitDoubles>> InitDoubles::Create(
    const std::vector<std::string>& tools) {
  char tmpl[] = "/tmp/initdoubles.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::Error::FromErrno("mkdtemp"));
  std::unique_ptr<InitDoubles> d(new InitDoubles());
  d->dir_ = tmpl;
  ::mkdir((d->dir_ + "/bin").c_str(), 0755);
  ::mkdir((d->dir_ + "/responses").c_str(), 0755);
  auto made = WriteFile(d->dir_ + "/calls", "", 0644);
  if (!made) return base::Fail(made.error());
  for (const auto& tool : tools) {
    auto r = WriteScript(d->BinDir() + "/" + tool, DoubleScript(d->dir_, tool));
    if (!r) return base::Fail(r.error());
  }
  const char* path = std::getenv("PATH");
  d->oldPath_ = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  ::setenv("PATH", (d->BinDir() + ":" + d->oldPath_).c_str(), 1);
  return d;
}

InitDoubles::~InitDoubles() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  RemoveTree(dir_);
}

void InitDoubles::Respond(const std::string& tool, const std::vector<std::string>& args,
                          const std::string& output, int status) {
  std::string key = tool;
  for (const auto& a : args) key += " " + a;
  std::string base = dir_ + "/responses/" + std::to_string(responses_++);
  (void)WriteFile(base + ".out", output, 0644);
  (void)WriteFile(base + ".rc", std::to_string(status), 0644);
  (void)WriteFile(base + ".key", key, 0644);
}

void InitDoubles::Remove(const std::string& tool) { ::unlink((BinDir() + "/" + tool).c_str()); }

base::Result<void> InitDoubles::WriteScript(const std::string& path, const std::string& body) {
  return WriteFile(path, body, 0755);
}

std::vector<std::string> InitDoubles::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(dir_ + "/calls");
  std::string line;
  while (std::getline(in, line)) calls.push_back(line);
  return calls;
}

void InitDoubles::ClearCalls() { (void)WriteFile(dir_ + "/calls", "", 0644); }

base::Result<void> EnterPrivateMountNamespace() {
  NamespaceState& s = nsState();
  std::lock_guard lock(s.mu);
  if (s.entered) return {};
  if (s.failure) return base::Fail(*s.failure);
  auto r = Enter();
  if (!r) {
    s.failure = r.error();
    return r;
  }
  s.entered = true;
  return {};
}

base::Result<void> ResetServiceDirectories() {
  NamespaceState& s = nsState();
  std::lock_guard lock(s.mu);
  if (!s.entered) return base::Fail(base::Error("not inside the private mount namespace"));
  for (auto it = s.mounted.rbegin(); it != s.mounted.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
  s.mounted.clear();
  std::vector<std::string> dirs = {"/etc/systemd/system", "/etc/init.d", "/etc/init", "/run",
                                   "/var/log"};
  for (int level = 0; level <= 6; ++level) dirs.push_back("/etc/rc" + std::to_string(level) + ".d");
  for (const auto& dir : dirs) {
    // Missing directories are made inside the /etc overlay (or the memory /run).
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::FromErrno("mkdir " + dir));
    }
    auto m = MountTmpfs(dir);
    if (!m) return m;
    s.mounted.push_back(dir);
  }
  return {};
}

base::Result<void> MaskFile(const std::string& target, const std::string& content) {
  {
    std::lock_guard lock(nsState().mu);
    if (!nsState().entered)
      return base::Fail(base::Error("not inside the private mount namespace"));
  }
  // The file stays while it is mounted (a mount over an unlinked file cannot be covered
  // again); it lives in the /etc overlay, so only in memory.
  const std::string dir = "/etc/.initdoubles-masks";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno("mkdir " + dir));
  }
  std::string tmpl = dir + "/mask.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::Error::FromErrno("mkstemp"));
  ::close(fd);
  auto w = WriteFile(tmpl, content, 0755);
  if (!w) return w;
  if (::mount(tmpl.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno("bind mount over " + target));
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno("open " + path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace morvex::initdoubles
