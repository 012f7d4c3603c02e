#include "common/instance/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/executil.h"
#include "base/fd.h"
#include "base/text.h"
#include "common/pathutil/pathutil.h"

namespace morvex::instance::internal {

std::string HybridFile(const char* name) {
  auto dir = pathutil::GetHybridPath();
  std::string path = dir ? *dir : pathutil::PathOf(dir.error());
  if (path.empty()) return "";
  return pathutil::Join(path, name);
}

std::string TrimSpace(std::string_view s) { return std::string(base::TrimAsciiSpace(s)); }

std::string ReadTrimmed(const char* name) {
  std::string path = HybridFile(name);
  if (path.empty()) return "";
  auto data = base::ReadFile(path);
  return data ? TrimSpace(*data) : "";
}

base::Result<void> ReplaceFile(const std::string& path, std::string_view data) {
  if (path.empty()) return base::Fail(base::Error("write: the hybrid directory is unknown"));
  if (auto r = base::ReplaceFile(path, data, base::FileMode{0600, {}}); !r) {
    return base::Fail(base::Wrapf(r.error(), "write {}", path));
  }
  return {};
}

base::Result<std::string> Output(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeLimit) {
  auto ctx = base::Context::WithTimeout(timeLimit);
  executil::Cmd cmd = executil::CommandWithContext(ctx, program, args);
  cmd.Setpgid = true;
  std::string out;
  auto ran = cmd.Output(out);
  if (!ran && ctx.Err() && cmd.Pid() > 0) {
    return base::Fail(
        base::Errorf("{} still running after {} ms: killed", program, timeLimit.count()));
  }
  if (!ran) return base::Fail(ran.error());
  return out;
}

}  // namespace morvex::instance::internal
