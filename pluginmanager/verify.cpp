// "--verify": fetches a package (HTTP, HTTPS or a local "file" URL) into a private file below
// the plug-in directory, extracts it into the shared scratch directory, checks it against
// this machine and runs it there. Nothing is recorded, reported or locked.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "base/fd.h"
#include "base/text.h"
#include "base/zipfile.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/fileutil/fileutil.h"
#include "common/util/fuzzyjson/fuzzyjson.h"
#include "common/util/http_util.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/install.h"
#include "pluginmanager/executor.h"
#include "pluginmanager/inventory.h"
#include "pluginmanager/pluginmanager.h"
#include "pluginmanager/splitargs.h"

namespace morvex::pluginmanager {
namespace {

namespace vpm = vyqpluginmanager;
using base::Error;
using base::Fail;

constexpr std::string_view kScratchDirName = "verify_plugin_test";
constexpr mode_t kEntryMode = 0744;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path a "file" URL names: its path part, percent escapes decoded; the host is not
// looked at.
base::Result<std::string> FileURLPath(const std::string& url) {
  const size_t colon = url.find(':');
  const std::string scheme =
      colon == std::string::npos ? "" : base::AsciiLower(url.substr(0, colon));
  if (scheme != "file") {
    return Fail(base::Errorf("Get \"{}\": unsupported protocol scheme \"{}\"", url, scheme));
  }
  std::string_view rest = std::string_view(url).substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.starts_with('/')) return Fail(base::Errorf("Get \"{}\": no file path", url));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    int hi = i + 2 < rest.size() ? HexDigit(rest[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigit(rest[i + 2]) : -1;
    if (lo < 0) return Fail(base::Errorf("Get \"{}\": invalid URL escape", url));
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (path.find('\0') != std::string::npos) {
    return Fail(base::Errorf("Get \"{}\": invalid file path", url));
  }
  return path;
}

// A new file below dir that only this process's user can read (O_EXCL, 0600); its name.
base::Result<std::string> CreatePrivateFile(const std::string& dir) {
  std::string path = pathutil::Join(dir, ".verify-XXXXXX.zip");
  int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("create download file in " + dir));
  ::close(fd);
  return path;
}

struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Makes the extracted entry point executable without following a link.
base::Result<void> MakeExecutable(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(Error("chmod " + path + ": not a regular file"));
  if (::fchmod(fd.Get(), kEntryMode) != 0) return Fail(Error::FromErrno("chmod " + path));
  return {};
}

std::string Describe(const VerifyFetchOptions& fetch) {
  return fmt::format("{{{} {}}}", fetch.Url, fetch.FetchTimeoutInSeconds);
}

std::string Describe(const ExecuteParams& params) {
  const auto& timeout = params.OptionalExecutionTimeoutInSeconds;
  return fmt::format("{{{{{} {} {} {}}} {}}}", params.Params, params.Separator, params.ParamsV2,
                     timeout ? std::to_string(*timeout) : "<nil>", params.Foreground);
}

Outcome Failed(int code, const std::optional<Error>& err, const std::string& tip) {
  auto [exitCode, name] = errProcess("VerifyPlugin", code, err, tip);
  return {exitCode, err};
}

}  // namespace

base::Result<void> FileProtocolDownload(const base::Context& ctx, const std::string& url,
                                        const std::string& filePath) {
  auto path = FileURLPath(url);
  if (!path) return Fail(path.error());
  base::UniqueFd in(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return Fail(Error::FromErrno("open " + *path));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Fail(Error::FromErrno("stat " + *path));
  if (!S_ISREG(st.st_mode)) return Fail(Error("read " + *path + ": not a regular file"));
  base::UniqueFd out(
      ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(Error::FromErrno("open " + filePath));
  char buf[65536];
  for (;;) {
    if (auto ended = ctx.Err()) return Fail(*ended);
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read " + *path));
    if (n == 0) break;
    if (auto written = base::WriteAll(out.Get(), std::string_view(buf, static_cast<size_t>(n)));
        !written) {
      return Fail(written.error());
    }
  }
  if (::close(out.Release()) != 0) return Fail(Error::FromErrno("close " + filePath));
  return {};
}

Outcome verifyPlugin(const VerifyFetchOptions& fetch, const ExecuteParams& params) {
  const log::Logger& logger = log::GetLogger();
  logger.WithFields({{"fetchOptions", Describe(fetch)}, {"executeParams", Describe(params)}})
      .Info("Enter VerifyPlugin");
  const std::string& url = fetch.Url;
  const std::string pluginDir = vpm::PLUGINDIR();
  const std::string scratch = pathutil::Join(pluginDir, std::string(kScratchDirName));

  auto args = SplitArgs(params);
  if (!args) {
    return Failed(vpm::kExecuteFailedErr, args.error(),
                  "Invalid params, err: " + args.error().Message());
  }

  const base::Context ctx = fetch.FetchTimeoutInSeconds > 0
                                ? base::Context::WithTimeout(std::chrono::seconds(
                                      std::min<int64_t>(fetch.FetchTimeoutInSeconds, INT32_MAX)))
                                : base::Context();
  logger.Info("Downloading package from ", url);
  RemoveOnExit download;
  base::Result<void> fetched = [&]() -> base::Result<void> {
    auto target = CreatePrivateFile(pluginDir);
    if (!target) return Fail(target.error());
    download.path = *target;
    if (url.size() > 4 && url.starts_with("http")) {
      return util::HttpDownloadContext(ctx, url, download.path, 0600);
    }
    return FileProtocolDownload(ctx, url, download.path);
  }();
  if (!fetched) {
    return Failed(vpm::kDownloadFail, fetched.error(),
                  fmt::format("Downloading package failed, url is [{}], err is [{}]", url,
                              fetched.error().Message()));
  }

  (void)::mkdir(scratch.c_str(), 0777);
  logger.Info("Unzip package...");
  auto files = [&]() -> base::Result<std::vector<std::string>> {
    if (auto unzipped = zipfile::UnzipContext(ctx, download.path, scratch, false); !unzipped) {
      return Fail(unzipped.error());
    }
    return zipfile::FileEntryNames(download.path);
  }();
  if (!files) {
    return Failed(
        vpm::kUnzipErr, files.error(),
        fmt::format("Unzip package err, url is [{}], err is [{}]", url, files.error().Message()));
  }
  ::unlink(download.path.c_str());
  download.path.clear();
  // Only this package counts: files an earlier verification left in the scratch directory
  // do not stand in for the ones it lacks.
  auto inPackage = [&](const std::string& rel) {
    return std::find(files->begin(), files->end(), rel) != files->end();
  };

  const std::string configPath = pathutil::Join(scratch, "config.json");
  if (!inPackage("config.json") || !fileutil::CheckFileIsExist(configPath)) {
    return Failed(vpm::kPluginFormatErr, Error("Can not find the config.json"),
                  fmt::format("File config.json not exist, {}.", configPath));
  }
  // Read as every other manifest is: at most kMaxManifestSize bytes, never through a link.
  auto content = base::ReadRegularFile(configPath, vpm::kMaxManifestSize, false);
  if (!content) {
    return Failed(vpm::kUnzipErr, content.error(),
                  fmt::format("Read config.json err, url is [{}], err is [{}]", url,
                              content.error().Message()));
  }
  vpm::pluginConfig config;
  if (auto parsed = fuzzyjson::Unmarshal(*content, config); !parsed) {
    return Failed(vpm::kUnmarshalErr, parsed.error(),
                  fmt::format("Unmarshal config.json err, config.json is [{}], err is [{}]",
                              *content, parsed.error().Message()));
  }

  if (std::string os = base::AsciiLower(config.OsType);
      !os.empty() && os != "both" && os != "linux") {
    return Failed(vpm::kPluginFormatErr, Error("Plugin ostype not suit for this system"),
                  fmt::format("Plugin ostype[{}] not suit for this system[{}], url is [{}]",
                              config.OsType, "linux", url));
  }
  const std::string arch = vpm::GetArch().arch;
  if (std::string a = base::AsciiLower(config.Arch); !a.empty() && a != "all" && a != arch) {
    return Failed(vpm::kPluginFormatErr, Error("Plugin arch not suit for this system"),
                  fmt::format("Plugin arch[{}] not suit for this system[{}], url is [{}]",
                              config.Arch, arch, url));
  }

  // Joined as text and cleaned: "../" may not lead out of the scratch directory.
  const std::string entry = vpm::EntryPointIn(scratch, config.RunPath).value_or("");
  if (entry.empty()) {
    return Failed(
        vpm::kPluginFormatErr, Error("Executable path is outside the plugin directory"),
        fmt::format("Executable path[{}] is outside the plugin directory[{}], url is [{}]",
                    config.RunPath, scratch, url));
  }
  if (!inPackage(entry.substr(scratch.size() + 1)) || !fileutil::CheckFileIsExist(entry)) {
    return Failed(vpm::kPluginFormatErr, Error("Can not find the cmd file"),
                  fmt::format("Executable file not exist, {}.", entry));
  }
  if (auto made = MakeExecutable(entry); !made) {
    return Failed(vpm::kExecutablePermissionErr, made.error(),
                  "Make plugin file executable err: " + made.error().Message());
  }

  int64_t timeout = 60;
  if (auto seconds = vpm::ParseSeconds(config.Timeout)) {
    timeout = *seconds;
  } else {
    std::cout << "config.Timeout is invalid:  " << config.Timeout << "\n";
  }
  if (params.OptionalExecutionTimeoutInSeconds) timeout = *params.OptionalExecutionTimeoutInSeconds;

  ExecuteResult run =
      executePlugin(entry, *args, timeout, {"PLUGIN_DIR=" + scratch, "PRE_PLUGIN_DIR="}, false,
                    prepareCmdOptions(params));
  return {run.exitCode, run.err};
}

}  // namespace morvex::pluginmanager
