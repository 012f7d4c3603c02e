#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

namespace morvex::base {
namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomHex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

FileMode ModeOfExisting(const std::string& path, mode_t modeIfNew, bool followLinks) {
  struct stat st {};
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || (!followLinks && !S_ISREG(st.st_mode))) return FileMode{modeIfNew, {}};
  return FileMode{static_cast<mode_t>(st.st_mode & 07777), FileMode::Owner{st.st_uid, st.st_gid}};
}

mode_t CreationMode() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::string status;
  char buf[4096];
  ssize_t n;
  while (fd && (n = ::read(fd.Get(), buf, sizeof buf)) > 0) status.append(buf, n);
  auto at = status.find("\nUmask:");
  if (at == std::string::npos) return 0600;
  const char* start = status.c_str() + at + 7;
  char* end = nullptr;
  unsigned long mask = std::strtoul(start, &end, 8);
  if (end == start || mask > 0777) return 0600;
  return 0666 & ~static_cast<mode_t>(mask);
}

Result<AtomicFile> AtomicFile::Create(const std::string& target) {
  const std::string prefix = DirOf(target) + "/." + BaseOf(target) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = prefix + RandomHex();
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return AtomicFile(target, std::move(temp), std::move(fd));
    if (errno != EEXIST) return Fail(Error::FromErrno("open " + target));
  }
  return Fail(Errorf("open {}: no free temporary name", target));
}

AtomicFile::AtomicFile(std::string target, std::string temp, UniqueFd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)) {}

AtomicFile::~AtomicFile() {
  fd_.Reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> AtomicFile::Abandon(Error err) {
  fd_.Reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  return Fail(std::move(err));
}

Result<void> AtomicFile::Write(std::string_view data) {
  if (!fd_) return Fail(Error("write " + target_ + ": file already closed"));
  if (auto w = WriteAll(fd_.Get(), data); !w) {
    return Fail(Error::FromErrno(w.error().Errno(), "write " + target_));
  }
  return {};
}

Result<void> AtomicFile::Restart() {
  if (!fd_ || ::ftruncate(fd_.Get(), 0) != 0 || ::lseek(fd_.Get(), 0, SEEK_SET) != 0) {
    return Fail(Error::FromErrno("truncate " + target_));
  }
  return {};
}

Result<void> AtomicFile::Commit(const FileMode& mode) { return Commit(mode, true); }

Result<void> AtomicFile::CommitNew(const FileMode& mode) { return Commit(mode, false); }

Result<void> AtomicFile::Commit(const FileMode& mode, bool replace) {
  if (!fd_) return Fail(Error("rename " + target_ + ": file already closed"));
  // The owner first: a change of owner may clear the set-id bits of the mode.
  if (mode.owner) {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) == 0 &&
        (st.st_uid != mode.owner->uid || st.st_gid != mode.owner->gid)) {
      (void)::fchown(fd_.Get(), mode.owner->uid, mode.owner->gid);
    }
  }
  // fchmod, not the creation mode: the umask can only take bits away.
  if (::fchmod(fd_.Get(), mode.mode) != 0) return Abandon(Error::FromErrno("chmod " + target_));
  if (::fsync(fd_.Get()) != 0) return Abandon(Error::FromErrno("sync " + target_));
  if (::close(fd_.Release()) != 0) return Abandon(Error::FromErrno("close " + target_));
  if (replace) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return Abandon(Error::FromErrno("rename " + target_));
    }
  } else {
    if (::link(temp_.c_str(), target_.c_str()) != 0) {
      return Abandon(Error::FromErrno("link " + target_));
    }
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  // Make the rename itself durable.
  UniqueFd dir(::open(DirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.Get());
  return {};
}

Result<void> ReplaceFile(const std::string& path, std::string_view data, const FileMode& mode) {
  auto file = AtomicFile::Create(path);
  if (!file) return Fail(file.error());
  if (auto w = file->Write(data); !w) return w;
  return file->Commit(mode);
}

}  // namespace morvex::base
