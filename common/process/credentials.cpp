#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/executil.h"
#include "base/fd.h"
#include "common/log/log.h"
#include "common/process/process.h"

namespace morvex::process {
namespace {

using base::Error;
using base::Result;

constexpr mode_t kSudoersMode = 0440;

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A name that cannot be mistaken for an option of the tools, a field of the account
// files or a path; directory-service names are otherwise taken as they are.
Result<void> CheckUserName(const std::string& name) {
  bool bad = name.empty() || name[0] == '-';
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f || c == ':' || c == '/';
  if (bad) return base::Fail(Error("invalid user name"));
  return {};
}

template <typename T>
Result<T> ParseDecimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Errorf("parsing \"{}\": value out of range", text));
  }
  return value;
}

Result<std::string> RunId(const std::vector<std::string>& args) {
  std::string out;
  if (auto ran = executil::ProbeCommand("id", args).Output(out); !ran)
    return base::Fail(ran.error());
  return out;
}

Result<int> IdNumber(const std::string& userName, const char* flag, const char* what) {
  const log::FieldLogger& logger = log::GetLogger();
  auto out = RunId({flag, userName});
  if (!out) {
    logger.Errorf("Failed to retrieve {} for {}: {}", what, userName, out.error());
    return base::Fail(out.error());
  }
  auto id = ParseDecimal<int>(TrimSpace(*out));
  if (!id) logger.Errorf("{} not found: {}", userName, id.error());
  return id;
}

void SetSudoersMode(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fchmod(fd.Get(), kSudoersMode) != 0) {
    log::GetLogger().Errorf("Failed to change mode of {} to {}: {}", path, kSudoersMode,
                            Error::FromErrno("chmod " + path));
    return;
  }
  log::GetLogger().Infof("Successfully changed mode of {} to {}", path, kSudoersMode);
}

// Writes the file beside path under a name sudo skips (it holds a "."), checks it with
// visudo when there is one, and moves it into place unless path appeared meanwhile (then
// EEXIST).
Result<void> WriteSudoers(const std::string& path, const std::string& content) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string base = path.substr(dir.size());
  std::string tmp = (dir.empty() ? "./" : dir) + "." + base + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::Fail(Error::FromErrno("create temporary file in " + dir));
  auto fail = [&](Error err) -> Result<void> {
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  if (auto w = base::WriteAll(fd.Get(), content); !w) return fail(w.error());
  if (::fchmod(fd.Get(), kSudoersMode) != 0) return fail(Error::FromErrno("chmod " + tmp));
  if (::fsync(fd.Get()) != 0) return fail(Error::FromErrno("fsync " + tmp));
  if (::close(fd.Release()) != 0) return fail(Error::FromErrno("close " + tmp));
  if (executil::LookPath("visudo")) {
    if (auto checked = executil::ProbeCommand("visudo", {"-cf", tmp}).Run(); !checked) {
      return fail(base::Wrapf(checked.error(), "visudo -cf {}", tmp));
    }
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // A file system without the flag: a hard link never replaces either.
    if ((err != EINVAL && err != ENOSYS) || ::link(tmp.c_str(), path.c_str()) != 0) {
      if (err == EINVAL || err == ENOSYS) err = errno;
      return fail(Error::FromErrno(err, "rename " + tmp));
    }
    ::unlink(tmp.c_str());
  }
  base::UniqueFd dirFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) (void)::fsync(dirFd.Get());
  return {};
}

}  // namespace

Result<base::Credentials> GetUserCredentials(const std::string& userName) {
  const log::FieldLogger& logger = log::GetLogger();
  if (auto valid = CheckUserName(userName); !valid) return base::Fail(valid.error());
  auto uid = IdNumber(userName, "-u", "uid");
  if (!uid) return base::Fail(uid.error());
  auto gid = IdNumber(userName, "-g", "gid");
  if (!gid) return base::Fail(gid.error());
  base::Credentials c{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid), {}};

  auto all = RunId({userName});
  if (!all) {
    logger.Errorf("Failed to retrieve groups for {}: {}", userName, all.error());
    return base::Fail(all.error());
  }
  size_t at = all->find("groups=");
  if (at == std::string::npos || at == 0) return c;
  std::string_view rest = std::string_view(*all).substr(at + 7);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // "27(sudo)"; a group without a name in the group database is the bare number.
    auto group = ParseDecimal<uint32_t>(TrimSpace(item.substr(0, item.find('('))));
    if (!group) {
      logger.Errorf("Failed to retrieve group id from {}: {}", item, group.error());
      return base::Fail(group.error());
    }
    c.groups.push_back(*group);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return c;
}

Result<bool> DoesUserExist(const std::string& userName) {
  if (auto valid = CheckUserName(userName); !valid) return base::Fail(valid.error());
  auto ran = executil::ProbeCommand("id", {userName}).Run();
  if (ran) return true;
  if (ran.error().As<executil::ExitError>() == nullptr) return false;  // "id" did not run
  return base::Fail(
      base::Errorf("encountered an error while checking for {}: {}", userName, ran.error()));
}

Result<void> CreateLocalAdminUser(const std::string& userName, const std::string& sudoersPath) {
  const log::FieldLogger& logger = log::GetLogger();
  if (auto valid = CheckUserName(userName); !valid) return base::Fail(valid.error());
  if (auto exists = DoesUserExist(userName); exists && *exists) {
    logger.Infof("{} already exists.", userName);
    return {};
  }
  if (auto added = executil::ProbeCommand("useradd", {"-m", userName, "-s", "/sbin/nologin"}).Run();
      !added) {
    logger.Errorf("Failed to create {}: {}", userName, added.error());
    return added;
  }
  logger.Infof("Successfully created {}", userName);

  struct stat st;
  bool present = ::lstat(sudoersPath.c_str(), &st) == 0;
  if (!present) {
    std::string content =
        fmt::format("# User rules for {}\n{} ALL=(ALL) NOPASSWD:ALL\n", userName, userName);
    auto written = WriteSudoers(sudoersPath, content);
    present = !written && written.error().Errno() == EEXIST;
    if (!written && !present) {
      logger.Errorf("Failed to add {} to sudoers file: {}", userName, written.error());
      return written;
    }
    if (written) {
      logger.Infof("Successfully created file {}", sudoersPath);
      logger.Infof("Successfully changed mode of {} to {}", sudoersPath, kSudoersMode);
    }
  }
  if (present) {
    logger.Infof("File {} already exists", sudoersPath);
    SetSudoersMode(sudoersPath);
  }
  return {};
}

}  // namespace morvex::process
