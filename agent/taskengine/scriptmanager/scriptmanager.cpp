#include "agent/taskengine/scriptmanager/scriptmanager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace morvex::scriptmanager {

const base::Error& ErrScriptFileExists() {
  static const base::Error err("script file existed");
  return err;
}

std::string NormalizeCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

base::Result<void> SaveScriptFile(const std::string& path, std::string_view content) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return base::Fail(ErrScriptFileExists());
    return base::Fail(base::Error::FromErrno("open " + path));
  }
  auto written = base::WriteAll(fd.Get(), content);
  if (!written) {
    ::unlink(path.c_str());
    return base::Fail(base::Wrapf(written.error(), "write {}", path));
  }
  if (::close(fd.Release()) != 0) {
    base::Error err = base::Error::FromErrno("close " + path);
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return {};
}

}  // namespace morvex::scriptmanager
