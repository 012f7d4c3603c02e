#include "base/zipfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"

namespace morvex::zipfile {
namespace {

using base::Error;
using base::Fail;
using base::Result;

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

constexpr unsigned kDosDirectory = 0x10;

struct EntryInfo {
  bool isDir = false;
  bool isLink = false;
  mode_t mode = 0644;
};

EntryInfo Describe(zip_t* z, zip_uint64_t index, std::string_view name) {
  EntryInfo info;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  bool unix = zip_file_get_external_attributes(z, index, 0, &opsys, &attr) == 0 &&
              opsys == ZIP_OPSYS_UNIX && (attr >> 16) != 0;
  if (unix) {
    auto stored = static_cast<mode_t>(attr >> 16);
    info.isDir = S_ISDIR(stored);
    info.isLink = S_ISLNK(stored);
    info.mode = stored & 0777;
  } else if ((attr & kDosDirectory) != 0) {
    info.isDir = true;
  }
  if (!name.empty() && name.back() == '/') info.isDir = true;
  return info;
}

// Why an entry's name is refused, or empty when it is acceptable.
std::string_view Refusal(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute path";
  if (name.find('\\') != std::string_view::npos) return "backslash in name";
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return "path leads outside the destination";
    i = j + 1;
  }
  return {};
}

Error Refused(std::string_view name, std::string_view why) {
  return base::Errorf("refusing zip entry \"{}\": {}", name, why);
}

Error ZipError(zip_error_t* err, const std::string& what) {
  int sys = zip_error_code_system(err);
  if (zip_error_system_type(err) == ZIP_ET_SYS && sys != 0) return Error::FromErrno(sys, what);
  std::string text = what + ": " + zip_error_strerror(err);
  if (zip_error_code_zip(err) == ZIP_ER_NOZIP) return Error(std::move(text), ErrFormat());
  return Error(std::move(text));
}

using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Result<Archive> OpenArchive(const std::string& archive) {
  int code = 0;
  Archive z(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e = ZipError(&err, "open zip " + archive);
    zip_error_fini(&err);
    return Fail(e);
  }
  return z;
}

// Visits the entries in archive order, looking at the context before each:
// visit(index, rawName) returns false to stop early; the first error ends the walk.
template <typename Visit>
Result<void> ForEachEntry(const base::Context& ctx, zip_t* z, const std::string& archive,
                          Visit&& visit) {
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) return Fail(ZipError(zip_get_error(z), "read zip " + archive));
    Result<bool> more = visit(index, rawName);
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  return {};
}

// The whole content of one entry, refused when it holds more than maxSize bytes.
Result<std::string> ReadEntry(zip_t* z, zip_uint64_t index, const std::string& name,
                              std::size_t maxSize) {
  auto tooLarge = [&] {
    return base::Errorf("zip entry {} is larger than {} bytes", name, maxSize);
  };
  zip_stat_t st;
  if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
      st.size > maxSize) {
    return Fail(tooLarge());
  }
  // The stored size is the writer's word only: the read is bounded as well.
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z, index, 0));
  if (!entry) return Fail(ZipError(zip_get_error(z), "open zip entry " + name));
  std::string data;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) return Fail(ZipError(zip_file_get_error(entry.get()), "read zip entry " + name));
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > maxSize - data.size()) return Fail(tooLarge());
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Opens the directory rel (a cleaned relative name, "." for the destination itself) below
// the open destination, creating what is missing (mode 0755) one component at a time and
// never through a link: a link already inside the destination cannot lead an entry out.
Result<base::UniqueFd> OpenDirBelow(int destFd, const std::string& dest, std::string_view rel) {
  base::UniqueFd dir(::fcntl(destFd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return Fail(Error::FromErrno("open " + dest));
  std::string shown = dest;
  std::size_t i = 0;
  while (rel != "." && i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string part(rel.substr(i, j - i));
    i = j + 1;
    shown = path::Join(shown, part);
    if (::mkdirat(dir.Get(), part.c_str(), path::kDirMode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir " + shown));
    }
    base::UniqueFd next(
        ::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(Error::FromErrno("open " + shown));
    dir = std::move(next);
  }
  return dir;
}

// Copies one file entry; the context is looked at before every block. A copy that fails
// or is cut short removes what it wrote of the entry.
Result<void> WriteEntry(const base::Context& ctx, zip_t* z, zip_uint64_t index,
                        const std::string& name, int destFd, const std::string& dest,
                        const std::string& rel, mode_t mode, bool sync) {
  auto parent = OpenDirBelow(destFd, dest, path::Dir(rel));
  if (!parent) return Fail(parent.error());
  const std::string target = path::Join(dest, rel);
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z, index, 0));
  if (!entry) return Fail(ZipError(zip_get_error(z), "open zip entry " + name));
  const std::string leaf = path::Base(rel);
  base::UniqueFd out(::openat(parent->Get(), leaf.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) return Fail(Error::FromErrno("open " + target));
  char buf[65536];
  std::optional<Error> copyErr;
  while (!copyErr) {
    if (auto ended = ctx.Err()) {
      copyErr = *ended;
      break;
    }
    zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) {
      copyErr = ZipError(zip_file_get_error(entry.get()), "read zip entry " + name);
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.Get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = Error::FromErrno("write " + target);
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (sync && !copyErr) ::fsync(out.Get());
  out.Reset();
  entry.reset();
  if (copyErr) {
    ::unlinkat(parent->Get(), leaf.c_str(), 0);
    return Fail(*copyErr);
  }
  return {};
}

}  // namespace

const Error& ErrFormat() {
  static const Error err("not a valid zip file");
  return err;
}

Result<std::string> PeekFileContext(const base::Context& ctx, const std::string& archive,
                                    const std::string& name, std::size_t maxSize) {
  auto z = OpenArchive(archive);
  if (!z) return Fail(z.error());
  const std::string target = path::Clean(name);
  std::optional<std::string> found;
  auto walked = ForEachEntry(
      ctx, z->get(), archive, [&](zip_uint64_t index, const char* rawName) -> Result<bool> {
        if (Describe(z->get(), index, rawName).isDir || path::Clean(rawName) != target) {
          return true;
        }
        auto data = ReadEntry(z->get(), index, name, maxSize);
        if (!data) return Fail(data.error());
        found = std::move(*data);
        return false;
      });
  if (!walked) return Fail(walked.error());
  if (found) return std::move(*found);
  return Fail(Error::FromErrno(ENOENT, "open zip entry " + name));
}

Result<void> UnzipContext(const base::Context& ctx, const std::string& archive,
                          const std::string& dest, bool sync) {
  auto z = OpenArchive(archive);
  if (!z) return Fail(z.error());
  const std::string root = path::Clean(dest);
  base::UniqueFd rootFd;  // opened at the first entry that needs it (after creating it)
  return ForEachEntry(
      ctx, z->get(), archive, [&](zip_uint64_t index, const char* rawName) -> Result<bool> {
        std::string name(rawName);
        if (auto why = Refusal(name); !why.empty()) return Fail(Refused(name, why));
        EntryInfo info = Describe(z->get(), index, name);
        if (info.isLink) return Fail(Refused(name, "symbolic link"));
        std::string target = path::Join(root, name);
        bool inside = root == "."   ? target != ".." && target.rfind("../", 0) != 0
                      : root == "/" ? true
                                    : target == root || target.rfind(root + "/", 0) == 0;
        if (!inside) {
          return Fail(Refused(name, "path leads outside the destination"));
        }
        // The name relative to the destination; "." is the destination itself, which a
        // directory entry ("./") makes but a file entry would replace.
        const std::string rel = path::Clean(name);
        if (!info.isDir && rel == ".") return Fail(Refused(name, "names the destination itself"));
        if (!rootFd) {
          auto made = path::MakeSurePath(root);
          if (!made && !info.isDir) return Fail(made.error());
          rootFd.Reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (!rootFd) {
            if (info.isDir) return true;  // a directory entry's failure is ignored
            return Fail(Error::FromErrno("open " + root));
          }
        }
        if (info.isDir) {
          (void)OpenDirBelow(rootFd.Get(), root, rel);
          return true;
        }
        if (auto r =
                WriteEntry(ctx, z->get(), index, name, rootFd.Get(), root, rel, info.mode, sync);
            !r) {
          return Fail(r.error());
        }
        return true;
      });
}

Result<void> Unzip(const std::string& archive, const std::string& dest, bool sync) {
  return UnzipContext(base::Context(), archive, dest, sync);
}

namespace {

Result<std::vector<std::string>> CleanedNames(const std::string& archive, bool directories) {
  auto z = OpenArchive(archive);
  if (!z) return Fail(z.error());
  std::vector<std::string> names;
  auto walked = ForEachEntry(base::Context(), z->get(), archive,
                             [&](zip_uint64_t index, const char* rawName) -> Result<bool> {
                               if (directories || !Describe(z->get(), index, rawName).isDir) {
                                 names.push_back(path::Clean(rawName));
                               }
                               return true;
                             });
  if (!walked) return Fail(walked.error());
  return names;
}

}  // namespace

Result<std::vector<std::string>> FileEntryNames(const std::string& archive) {
  return CleanedNames(archive, false);
}

Result<std::vector<std::string>> EntryNames(const std::string& archive) {
  return CleanedNames(archive, true);
}

}  // namespace morvex::zipfile
