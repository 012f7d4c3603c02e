#include "base/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace morvex::path {

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(a + "/" + b);
}

std::string Join(const std::string& a, const std::string& b, const std::string& c) {
  return Join(Join(a, b), c);
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string Base(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

base::Result<void> MakeSurePath(const std::string& path, unsigned mode) {
  std::string clean = Clean(path);
  std::string prefix;
  size_t i = 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    prefix = clean.substr(0, j);
    i = j + 1;
    if (prefix.empty()) continue;  // the root
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return base::Fail(base::Error::FromErrno(err, "mkdir " + prefix));
  }
  return {};
}

namespace {

// Removes the entry name of the open directory dirFd (shown as path in errors), descending
// into it through descriptors opened without following links.
void RemoveEntry(int dirFd, const std::string& name, const std::string& path,
                 std::optional<base::Error>& first) {
  auto note = [&](int err, const std::string& what) {
    if (!first) first = base::Error::FromErrno(err, what);
  };
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) return note(errno, "unlink " + path);
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? void() : note(errno, "open " + path);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    note(errno, "open " + path);
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(std::move(entry));
  }
  for (const std::string& entry : names) RemoveEntry(::dirfd(d), entry, path + "/" + entry, first);
  ::closedir(d);
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    note(errno, "remove " + path);
  }
}

}  // namespace

base::Result<void> RemoveAll(const std::string& path) {
  std::optional<base::Error> first;
  RemoveEntry(AT_FDCWD, path, path, first);
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace morvex::path
