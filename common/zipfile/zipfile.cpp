#include "common/zipfile/zipfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "common/pathutil/pathutil.h"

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
  return Error(what + ": " + zip_error_strerror(err));
}

Result<void> WriteEntry(zip_t* z, zip_uint64_t index, const std::string& name,
                        const std::string& target, mode_t mode, bool sync) {
  if (auto made = pathutil::MakeSurePath(pathutil::Dir(target)); !made) return made;
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z, index, 0));
  if (!entry) return Fail(ZipError(zip_get_error(z), "open zip entry " + name));
  base::UniqueFd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) return Fail(Error::FromErrno("open " + target));
  char buf[65536];
  std::optional<Error> copyErr;
  while (!copyErr) {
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
  if (copyErr) return Fail(*copyErr);
  return {};
}

}  // namespace

Result<void> UnzipContext(const base::Context& ctx, const std::string& archive,
                          const std::string& dest, bool sync) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e = ZipError(&err, "open zip " + archive);
    zip_error_fini(&err);
    return Fail(e);
  }
  const std::string root = pathutil::Clean(dest);
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) return Fail(ZipError(zip_get_error(z.get()), "read zip " + archive));
    std::string name(rawName);
    if (auto why = Refusal(name); !why.empty()) return Fail(Refused(name, why));
    EntryInfo info = Describe(z.get(), index, name);
    if (info.isLink) return Fail(Refused(name, "symbolic link"));
    std::string target = pathutil::Join(root, name);
    bool inside = root == "."   ? target != ".." && target.rfind("../", 0) != 0
                  : root == "/" ? true
                                : target == root || target.rfind(root + "/", 0) == 0;
    if (!inside) {
      return Fail(Refused(name, "path leads outside the destination"));
    }
    if (info.isDir) {
      (void)pathutil::MakeSurePath(target);
      continue;
    }
    if (auto r = WriteEntry(z.get(), index, name, target, info.mode, sync); !r) return r;
  }
  return {};
}

Result<void> Unzip(const std::string& archive, const std::string& dest, bool sync) {
  return UnzipContext(base::Context(), archive, dest, sync);
}

}  // namespace morvex::zipfile
