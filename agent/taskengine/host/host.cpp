#include "agent/taskengine/host/host.h"

#include <fcntl.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "agent/pluginmanager/pluginmanager.h"
#include "agent/taskengine/scriptmanager/scriptmanager.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "agent/util/powerutil/powerutil.h"
#include "base/executil.h"
#include "base/fd.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/pathutil/pathutil.h"
#include "common/process/processcollection/processcollection.h"
#include "common/util/core/util.h"
#include "common/vyqpluginmanager/install.h"

namespace morvex::host {
namespace {

const RE2& scriptFileRe() {
  static const RE2 re(
      R"((?i){{\s*VYQ\s*::\s*ScriptFileName\s*(?:\|\s*ext\s*\(([\w.-]+)\)\s*)?\s*}})");
  return re;
}
const RE2& environmentParamRe() {
  static const RE2 re(R"(\{\{(.+?)\}\})");
  return re;
}
const RE2& launcherParamRe() {
  static const RE2 re(R"('[^']*'|"[^"]*"|{{.*}}|\S+)");
  return re;
}
const RE2& pluginRe() {
  static const RE2 re(R"(@(\S+))");
  return re;
}

int CountMatches(const RE2& re, const std::string& text) {
  int n = 0;
  re2::StringPiece rest(text);
  while (RE2::FindAndConsume(&rest, re)) ++n;
  return n;
}

log::Entry Logger(const std::string& taskId, const char* phase) {
  return log::GetLogger().WithFields({{"TaskId", taskId}, {"Phase", phase}});
}

// A user of the system's user database.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

base::Result<User> FromPasswd(const struct passwd* pw) {
  return User{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir ? pw->pw_dir : ""};
}

base::Result<User> LookupUser(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "user: lookup username " + name));
    return base::Fail(base::Errorf("user: unknown user {}", name));
  }
  return FromPasswd(found);
}

base::Result<User> CurrentUser() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  uid_t uid = ::getuid();
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "user: lookup userid"));
    return base::Fail(base::Errorf("user: unknown userid {}", uid));
  }
  return FromPasswd(found);
}

// Keeps [A-Za-z0-9._-]; other bytes become "_" and no ".." is left.
std::string FileNamePart(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
    if (c == '.' && !out.empty() && out.back() == '.') c = '_';
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool HasNameCharacter(const std::string& part) {
  for (unsigned char c : part) {
    if (c != '_' && c != '.') return true;
  }
  return false;
}

void SendTaskFailed(const std::string& taskId, const std::string& message, const base::Error& why) {
  metrics::GetTaskFailedEvent({"taskid", taskId, "errormsg", message, "reason", why.Message()})
      .ReportEvent();
}

// The owner a script file must have: the run-as user, else this process.
base::Result<User> ScriptUser(const std::string& username) {
  return username.empty() ? CurrentUser() : LookupUser(username);
}

// Whether an existing entry (its kind checked by the caller) is this owner's with exactly
// this mode.
bool TrustedFile(const struct stat& st, uid_t uid, mode_t mode) {
  return st.st_uid == uid && (st.st_mode & 07777) == mode;
}

}  // namespace

std::string ScriptFileName(const std::string& commandName, const std::string& taskId,
                           int invokeVersion, const std::string& extension) {
  std::string name;
  std::string command = FileNamePart(commandName);
  if (HasNameCharacter(command)) name = command + "-";
  name += FileNamePart(taskId);
  if (invokeVersion >= 1) name += ".iv" + std::to_string(invokeVersion);
  name += extension;
  return FileNamePart(name);
}

bool HostProcessor::periodic() const {
  return Repeat == "Period" || Repeat == "Rate" || Repeat == "At";
}

bool HostProcessor::reusesScriptFile() const {
  return Repeat != "Once" && Repeat != "NextRebootOnly";
}

base::Result<void> HostProcessor::PreCheck(std::string* invalidParameter) {
  auto logger = Logger(TaskId, "HostProcessor-PreCheck");
  if (!Username.empty()) {
    if (auto credentials = process::GetUserCredentials(Username); !credentials) {
      if (invalidParameter) *invalidParameter = "UsernameOrPasswordInvalid";
      std::string shortMessage = "UserInvalid_" + Username;
      return base::Fail(base::Error::WithDetail("UsernameOrPasswordInvalid: " + shortMessage,
                                                std::make_shared<taskerrors::InvalidSettingError>(
                                                    "UsernameOrPasswordInvalid", shortMessage),
                                                credentials.error()));
    }
  }
  auto home = detectHomeDirectory();
  if (!home) {
    logger.WithError(home.error()).Warn("Invalid HOME directory for invocation");
    envHomeDir_.clear();
  } else {
    envHomeDir_ = *home;
  }
  auto workingDir = detectWorkingDirectory(envHomeDir_);
  if (!workingDir) {
    if (invalidParameter) *invalidParameter = "workingDirectory";
    return base::Fail(workingDir.error());
  }
  realWorkingDir_ = *workingDir;
  return {};
}

base::Result<std::string> HostProcessor::detectHomeDirectory() {
  auto logger =
      Logger(TaskId, "HostProcessor-PreChecking").WithField("Step", "detectHomeDirectory");
  if (!Username.empty()) {
    auto user = LookupUser(Username);
    if (!user) return base::Fail(taskerrors::NewHomeDirectoryNotAvailableError(user.error()));
    logger.WithField("homeDirectory", user->home)
        .Info("Home directory of specified user is available");
    return user->home;
  }
  if (const char* home = std::getenv("HOME")) {
    logger.WithField("HOME", home).Info("Detected HOME environment variable");
    return std::string(home);
  }
  auto current = CurrentUser();
  if (!current) {
    logger.WithError(current.error())
        .Error("Failed to obtain home directory of current user running agent");
    return std::string();
  }
  logger.Infof("Detected home directory of current user {} running agent: {}", current->name,
               current->home);
  return current->home;
}

base::Result<std::string> HostProcessor::detectWorkingDirectory(const std::string& home) {
  auto logger =
      Logger(TaskId, "HostProcessor-PreChecking").WithField("Step", "detectWorkingDirectory");
  if (!WorkingDirectory.empty()) {
    if (util::IsDirectory(WorkingDirectory)) {
      logger.WithField("workingDirectory", WorkingDirectory)
          .Info("Specified working directory is available and used for invocation");
      return WorkingDirectory;
    }
    return base::Fail(taskerrors::NewWorkingDirectoryNotExistError(WorkingDirectory));
  }
  if (!Username.empty()) {
    if (home.empty()) {
      return base::Fail(taskerrors::NewDefaultWorkingDirectoryNotAvailableError(
          "Failed to use home directory of specified user as working directory for invocation"));
    }
    logger.Infof("Detected home directory of specified user {}: {}", Username, home);
    if (util::IsDirectory(home)) {
      logger.Info(
          "Home directory of specified user is available and used as working directory for "
          "invocation");
      return home;
    }
    return base::Fail(taskerrors::NewDefaultWorkingDirectoryNotAvailableError(
        "Failed to use home directory of specified user as working directory for invocation: " +
        home + " does not exist"));
  }
  if (!home.empty()) {
    if (util::IsDirectory(home)) {
      logger.Info(
          "Home directory of current user running agent is available and used as working directory "
          "for invocation");
      return home;
    }
    logger.WithField("candidateWorkingDirectory", home)
        .Warn(
            "Home directory of current user running agent does not exist and cannot be used as "
            "working directory for invocation");
  }
  logger.Warn(
      "Failed to detect working directory and would use working directory of agent by default");
  return std::string();
}

base::Result<void> HostProcessor::Prepare(const std::string& commandContent) {
  CommandContent = commandContent;
  auto logger = Logger(TaskId, "HostProcessor-Preparing");
  std::shared_ptr<processcollection::ProcessCollection> collection;
  if (TerminationMode == "ProcessTree") {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    collection =
        std::make_shared<processcollection::ProcessTree>(TaskId + "-" + std::to_string(now));
  } else if (!TerminationMode.empty() && TerminationMode != "Process") {
    logger.Info("Terminate mode: " + TerminationMode);
    return base::Fail(taskerrors::NewCreateProcessCollectionError(
        base::Errorf("unknown terminate mode {}", TerminationMode)));
  } else if (CommandType == "RunShellScript") {
    // The script may run in a child of "sh" rather than in "sh" itself: both are killed.
    shellScript_ = std::make_shared<processcollection::ShellScript>(TaskId);
    collection = shellScript_;
  }
  logger.Info("Terminate mode: " + TerminationMode);
  {
    std::lock_guard lock(mu_);
    processCmd_ = std::make_shared<process::ProcessCmd>(std::vector<process::CmdOption>{},
                                                        std::move(collection));
    if (canceled_) (void)processCmd_->Cancel();
  }
  return prepare();
}

base::Result<std::string> HostProcessor::privateScriptDirectory() {
  // The directory stays this process's, searchable but not listable by others: the user
  // reaches its own 0700 file by name, and cannot swap the directory for a link while the
  // file is written, removed or reused through it.
  constexpr mode_t kMode = 0711;
  if (!privateDir_.empty()) {
    base::UniqueFd fd(::open(privateDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.Get(), &st) == 0 && TrustedFile(st, ::geteuid(), kMode)) {
      return privateDir_;
    }
    privateDir_.clear();
  }
  // A name no other user can guess and take first.
  std::string dir =
      "/tmp/morvex-task-" + FileNamePart(TaskId) + "-" + FileNamePart(Username) + "-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return base::Fail(base::Error::FromErrno("mkdtemp " + dir));
  if (::chmod(dir.c_str(), kMode) != 0) {
    auto err = base::Error::FromErrno("chmod " + dir);
    (void)::rmdir(dir.c_str());
    return base::Fail(err);
  }
  privateDir_ = dir;
  return dir;
}

base::Result<void> HostProcessor::saveScript(const ScriptOwner& owner, bool* reused) {
  *reused = false;
  auto saved = scriptmanager::SaveScriptFile(scriptFilePath_, CommandContent);
  if (!saved && saved.error().Is(scriptmanager::ErrScriptFileExists()) && reusesScriptFile()) {
    struct stat st {};
    if (::lstat(scriptFilePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        TrustedFile(st, owner.uid, 0700)) {
      *reused = true;
      return {};
    }
    // Not a file this task wrote: written anew.
    (void)::unlink(scriptFilePath_.c_str());
    saved = scriptmanager::SaveScriptFile(scriptFilePath_, CommandContent);
  }
  return saved;
}

base::Result<void> HostProcessor::prepare() {
  auto logger = Logger(TaskId, "HostProcessor-Preparing");
  bool useScriptFile = true;
  std::optional<base::Error> why;
  struct WarnAtExit {
    HostProcessor* self;
    bool* use;
    std::optional<base::Error>* why;
    ~WarnAtExit() {
      if (*use) return;
      metrics::GetTaskWarnEvent({"taskid", self->TaskId, "warnmsg", "NotUseScriptFile", "reason",
                                 *why ? (*why)->Message() : ""})
          .ReportEvent();
    }
  } warnAtExit{this, &useScriptFile, &why};
  auto notUsed = [&](base::Error err) {
    useScriptFile = false;
    why = std::move(err);
  };

  std::string extension;
  std::optional<std::string> directory;
  if (CommandType == "RunShellScript") {
    extension = ".sh";
  } else if (CommandType == "RunPowerShellScript") {
    extension = ".ps1";
  } else if (CommandType == "RunBatScript") {
    extension = ".bat";
  } else {
    return base::Fail(taskerrors::NewUnknownCommandTypeError(base::Error(CommandType)));
  }

  bool launcherNamesFile = false;
  if (!Launcher.empty()) {
    std::string ext;
    int placeholders = 0;
    {
      re2::StringPiece rest(Launcher);
      std::string group;
      bool first = true;
      while (RE2::FindAndConsume(&rest, scriptFileRe(), &group)) {
        if (first) ext = group;
        first = false;
        ++placeholders;
      }
    }
    if (placeholders > 0) extension = ext;
    if (placeholders >= 2 || placeholders != CountMatches(environmentParamRe(), Launcher)) {
      std::string text =
          "Invalid match when resolving environment parameter in launcher " + Launcher;
      logger.Error(text);
      return base::Fail(taskerrors::NewInvalidEnvironmentParameterError(text));
    }
    launcherNamesFile = placeholders == 1;
  }

  auto user = ScriptUser(Username);
  ScriptOwner owner{user ? user->uid : ::getuid(), user ? user->gid : ::getgid()};
  if (!Username.empty() && CommandType == "RunShellScript") {
    auto dir =
        user ? privateScriptDirectory() : base::Result<std::string>(base::Fail(user.error()));
    if (!dir) {
      notUsed(taskerrors::NewGetScriptPathError(dir.error()));
      logger.Error("Get script dir path error: " + why->Message());
    } else {
      directory = *dir;
    }
  } else {
    auto dir = pathutil::GetScriptPath();
    if (!dir) {
      notUsed(dir.error().Errno() == ENOSPC ? taskerrors::NewNoEnoughSpaceError(dir.error())
                                            : taskerrors::NewGetScriptPathError(dir.error()));
      logger.Error("Get script dir path error: " + why->Message());
    } else {
      directory = *dir;
    }
  }

  if (useScriptFile) {
    scriptFilePath_ =
        *directory + "/" + ScriptFileName(CommandName, TaskId, InvokeVersion, extension);
    bool reused = false;
    auto saved = saveScript(owner, &reused);
    if (!saved) {
      logger.Error("Save script file error: " + saved.error().Message());
      if (saved.error().Is(scriptmanager::ErrScriptFileExists())) {
        // Only a one-time task gets here: a repeated one reuses or rewrites its file.
        return base::Fail(taskerrors::NewScriptFileExistedError(scriptFilePath_, saved.error()));
      }
      notUsed(saved.error().Errno() == ENOSPC ? taskerrors::NewNoEnoughSpaceError(saved.error())
                                              : taskerrors::NewSaveScriptFileError(saved.error()));
      (void)::unlink(scriptFilePath_.c_str());
    } else if (!reused) {
      // 0700 and owned by the user that runs it.
      base::UniqueFd fd(::open(scriptFilePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      bool ok =
          fd && ::fchown(fd.Get(), owner.uid, owner.gid) == 0 && ::fchmod(fd.Get(), 0700) == 0;
      if (!ok) {
        auto cause = base::Error::FromErrno("chmod " + scriptFilePath_);
        notUsed(CommandType == "RunShellScript"
                    ? taskerrors::NewSetExecutablePermissionError(
                          base::Error("Failed to set executable permission of shell script", cause))
                    : taskerrors::NewSetWindowsPermissionError(
                          base::Error("Failed to set permission of script on Windows", cause)));
        (void)::unlink(scriptFilePath_.c_str());
      }
    }
  }

  std::vector<std::string> words;
  if (!Launcher.empty()) {
    if (!useScriptFile) {
      SendTaskFailed(TaskId, "Can not use script file, so Launcher script cannot run", *why);
      return base::Fail(*why);
    }
    std::string launcher = Launcher;
    std::string rewrite;  // backslashes are the rewrite's escapes
    for (char c : scriptFilePath_) rewrite += c == '\\' ? std::string("\\\\") : std::string(1, c);
    RE2::GlobalReplace(&launcher, scriptFileRe(), rewrite);
    re2::StringPiece rest(launcher);
    re2::StringPiece word;
    static const RE2 consume(R"([\s\S]*?()" + launcherParamRe().pattern() + ")");
    while (RE2::Consume(&rest, consume, &word)) words.emplace_back(word.data(), word.size());
    if (!launcherNamesFile) words.push_back(scriptFilePath_);
    std::string list;
    for (const auto& w : words) list += (list.empty() ? "" : " ") + w;
    logger.Infof("Launcher params: [{}]", list);
  }

  invokeCommand_ = scriptFilePath_;
  invokeCommandArgs_.clear();
  if (CommandType == "RunShellScript") {
    invokeCommand_ = "sh";
    invokeCommandArgs_ = {"-c", useScriptFile ? scriptFilePath_ : CommandContent};
    if (shellScript_ && useScriptFile) shellScript_->SetScriptPath(scriptFilePath_);
    if (auto found = executil::LookPath("sh"); !found) {
      return base::Fail(taskerrors::NewSystemDefaultShellNotFoundError(found.error()));
    }
  } else if (CommandType == "RunPowerShellScript") {
    invokeCommand_ = "powershell";
    invokeCommandArgs_ = useScriptFile ? std::vector<std::string>{"-file", scriptFilePath_}
                                       : std::vector<std::string>{"-command", CommandContent};
    if (auto found = executil::LookPath("powershell"); !found) {
      return base::Fail(taskerrors::NewPowershellNotFoundError(found.error()));
    }
    if (auto policy = process::ProcessCmd().SyncRunSimple(
            "powershell.exe", {"Set-ExecutionPolicy", "RemoteSigned"}, 10);
        !policy) {
      logger.WithError(policy.error()).Warn("Failed to set powershell execution policy");
    }
  } else if (!useScriptFile) {
    SendTaskFailed(TaskId,
                   "Can not use script file, so this type[" + CommandType + "] script cannot run",
                   *why);
    return base::Fail(*why);
  }

  if (!words.empty()) {
    const std::string& first = words[0];
    std::string program;
    if (first.size() >= 2 && first[0] == '@' && first[1] != '@') {
      auto plugin = pluginProgram(first);
      if (!plugin) return base::Fail(plugin.error());
      program = *plugin;
    } else {
      std::string name = first.rfind("@@", 0) == 0 ? first.substr(1) : first;
      auto found = executil::LookPath(name);
      if (!found) {
        logger.Error("LookPath error: " + found.error().Message());
        return base::Fail(taskerrors::NewLauncherNotFoundError(found.error()));
      }
      program = *found;
    }
    invokeCommand_ = program;
    invokeCommandArgs_.assign(words.begin() + 1, words.end());
    std::string args;
    for (const auto& a : invokeCommandArgs_) args += (args.empty() ? "" : " ") + a;
    logger.Infof("InvokeCommand: {} ; InvokeCommandArgs: [{}]", invokeCommand_, args);
  }
  return {};
}

base::Result<std::string> HostProcessor::pluginProgram(const std::string& word) {
  auto logger = Logger(TaskId, "HostProcessor-Preparing");
  std::string name;
  RE2::PartialMatch(Launcher, pluginRe(), &name);
  auto plugin = pluginmanager::QueryPluginFromLocal(name, "");
  if (!plugin) {
    auto local = plugin.error();
    plugin = pluginmanager::QueryPluginFromOnline(name, "", "");
    if (!plugin) {
      logger.Error("Plugin not found online and local: " + word);
      return base::Fail(taskerrors::NewPluginLoadFailedError(
          base::Errorf("query from local failed,{}; query from online failed,{}", local.Message(),
                       plugin.error().Message())));
    }
    if (auto installed = pluginmanager::InstallPluginFromOnline(*plugin, 20); !installed) {
      logger.Error("Plugin install error: " + installed.error().Message());
      return base::Fail(taskerrors::NewPluginLoadFailedError(
          base::Errorf("Plugin install error: {}", installed.error().Message())));
    }
  }
  std::string program = vyqpluginmanager::PLUGINDIR() + "/" + plugin->Name + "/" + plugin->Version +
                        "/" + plugin->RunPath;
  auto found = executil::LookPath(program);
  if (!found) {
    logger.Error("LookPath error: " + found.error().Message());
    return base::Fail(taskerrors::NewPluginLoadFailedError(found.error()));
  }
  return *found;
}

process::RunResult HostProcessor::SyncRun(process::Output stdoutWriter,
                                          process::Output stderrWriter,
                                          process::Input stdinReader) {
  std::shared_ptr<process::ProcessCmd> cmd;
  {
    std::lock_guard lock(mu_);
    // A task cancelled before its start never starts its process.
    if (canceled_ || !processCmd_) return {0, process::kStatusSuccess, std::nullopt};
    cmd = processCmd_;
  }
  if (!Username.empty()) cmd->SetUserInfo(Username);
  if (!envHomeDir_.empty()) cmd->SetHomeDir(envHomeDir_);
  process::RunResult r = cmd->SyncRun(realWorkingDir_, invokeCommand_, invokeCommandArgs_,
                                      stdoutWriter, stderrWriter, stdinReader, Timeout);
  if (r.err && r.err->Is(process::ErrCancelledBeforeStart())) {
    r = {0, process::kStatusSuccess, std::nullopt};
  }
  exitCode_ = r.exitCode;
  resultStatus_ = r.status;
  if (r.status == process::kStatusFail && r.err) {
    r.err = taskerrors::NewExecuteScriptError(*r.err);
  }
  return r;
}

void HostProcessor::removeScriptFile() {
  if (!scriptFilePath_.empty()) (void)::unlink(scriptFilePath_.c_str());
  if (!privateDir_.empty()) (void)::rmdir(privateDir_.c_str());
}

base::Result<void> HostProcessor::Cancel() {
  std::shared_ptr<process::ProcessCmd> cmd;
  {
    std::lock_guard lock(mu_);
    if (canceled_) return {};
    canceled_ = true;
    cmd = processCmd_;
  }
  if (periodic() && (!flagging::GetTaskKeepScriptFile() || SecretScript)) removeScriptFile();
  if (cmd) return cmd->Cancel();
  return {};
}

void HostProcessor::ResetCancel() {
  std::lock_guard lock(mu_);
  canceled_ = false;
}

base::Result<void> HostProcessor::Cleanup(bool removeScriptFile) {
  if (!SecretScript && (periodic() || !removeScriptFile)) return {};
  if (scriptFilePath_.empty()) return {};
  int rc = ::unlink(scriptFilePath_.c_str());
  int err = errno;
  if (!privateDir_.empty()) (void)::rmdir(privateDir_.c_str());
  if (rc != 0 && !(SecretScript && err == ENOENT)) {
    return base::Fail(base::Error::FromErrno(err, "remove " + scriptFilePath_));
  }
  return {};
}

base::Result<void> HostProcessor::SideEffect() {
  if (resultStatus_ != process::kStatusSuccess) return {};
  auto logger = Logger(TaskId, "HostProcessor-SideEffect");
  if (exitCode_ == 193) {
    logger.Infof("Poweroff the instance due to the special task exitcode {}", exitCode_);
    powerutil::Shutdown(false);
  } else if (exitCode_ == 194) {
    logger.Infof("Reboot the instance due to the special task exitcode {}", exitCode_);
    powerutil::Shutdown(true);
  }
  return {};
}

}  // namespace morvex::host
