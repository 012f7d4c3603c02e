#include "agent/taskengine/taskerrors/taskerrors.h"

#include <memory>

#include "common/util/errnoutil/errnoutil.h"

namespace morvex::taskerrors {
namespace {

class BaseError final : public ExecutionError {
 public:
  BaseError(ErrorCode code, int err) : code_(code), errno_(err) {}
  ErrorCode ErrCode() const override { return errno_ != 0 ? errno_ : code_; }

 private:
  ErrorCode code_;
  int errno_;
};

class NoEnoughSpaceError final : public ExecutionError {
 public:
  ErrorCode ErrCode() const override { return kNoEnoughSpace; }
};

base::Error Execution(ErrorCode code, std::string_view category, std::string_view description,
                      const base::Error& cause) {
  std::string text(category);
  std::string_view phrase = errnoutil::ErrnoPhrase(cause);
  if (!phrase.empty()) {
    text += '.';
    text += phrase;
  }
  if (!description.empty()) {
    text += ": ";
    text += description;
  }
  text += ": ";
  text += cause.Message();
  return base::Error::WithDetail(std::move(text), std::make_shared<BaseError>(code, cause.Errno()),
                                 cause);
}

base::Error Setting(std::string name, std::string shortMessage, std::string message,
                    std::optional<base::Error> cause) {
  auto detail = std::make_shared<InvalidSettingError>(std::move(name), std::move(shortMessage));
  if (cause) return base::Error::WithDetail(std::move(message), std::move(detail), *cause);
  return base::Error::WithDetail(std::move(message), std::move(detail));
}

base::Error Commander(std::string code, std::string subCode, std::string message) {
  return commander::NewCommanderError(std::move(code), std::move(subCode), std::move(message));
}

}  // namespace

std::string String(ErrorCode code) { return std::to_string(code); }

base::Error NewGetScriptPathError(const base::Error& cause) {
  return Execution(kGetScriptPathFailed, "GetScriptPathFailed", "", cause);
}
base::Error NewUnknownCommandTypeError(const base::Error& cause) {
  return Execution(kUnknownCommandType, "UnknownCommandType", "", cause);
}
base::Error NewSaveScriptFileError(const base::Error& cause) {
  return Execution(kSaveScriptFileFailed, "SaveScriptFileFailed", "", cause);
}
base::Error NewSetExecutablePermissionError(const base::Error& cause) {
  return Execution(kSetExecutablePermissionFailed, "SetExecutablePermissionFailed",
                   "Failed to set executable permission of shell script", cause);
}
base::Error NewSetWindowsPermissionError(const base::Error& cause) {
  return Execution(kSetWindowsPermissionFailed, "SetWindowsPermissionFailed",
                   "Failed to set permission of script on Windows", cause);
}
base::Error NewExecuteScriptError(const base::Error& cause) {
  return Execution(kExecuteScriptFailed, "ExecuteScriptFailed", "", cause);
}
base::Error NewScriptFileExistedError(const std::string& path, const base::Error& cause) {
  return Execution(kScriptFileExisted, "ScriptFileExisted", "Saving script to " + path + " failed",
                   cause);
}
base::Error NewPowershellNotFoundError(const base::Error& cause) {
  return Execution(kPowershellNotFound, "PowershellNotFound", "", cause);
}
base::Error NewSystemDefaultShellNotFoundError(const base::Error& cause) {
  return Execution(kSystemDefaultShellNotFound, "SystemDefaultShellNotFound", "", cause);
}
base::Error NewResolvingInstanceNameError(const base::Error& cause) {
  return Execution(kResolvingInstanceNameFailed, "ResolvingInstanceNameFailed", "", cause);
}
base::Error NewCreateProcessCollectionError(const base::Error& cause) {
  return Execution(kCreateProcessCollectionFailed, "CreateProcessCollectionFailed", "", cause);
}
base::Error NewCreatePipeError(const base::Error& cause) {
  return Execution(kCreatePipeFailed, "CreatePipeFailed", "", cause);
}
base::Error NewLauncherNotFoundError(const base::Error& cause) {
  return Execution(kLauncherNotFound, "LauncherNotFound", "", cause);
}
base::Error NewPluginLoadFailedError(const base::Error& cause) {
  return Execution(kPluginLoadFailed, "PluginLoadFailed", "", cause);
}
base::Error NewServerResponseError(const base::Error& cause) {
  return Execution(kServerResponseError, "ServerResponseError", "", cause);
}
base::Error NewNoEnoughSpaceError(const base::Error& cause) {
  return base::Error::WithDetail("NoEnoughSpace: " + cause.Message(),
                                 std::make_shared<NoEnoughSpaceError>(), cause);
}

base::Error NewHomeDirectoryNotAvailableError(const base::Error& cause) {
  return Setting("homeDir", "HomeDirectoryNotAvailable",
                 "HomeDirectoryNotAvailable: Failed to detect home directory of specified user: " +
                     cause.Message(),
                 cause);
}
base::Error NewWorkingDirectoryNotExistError(const std::string& directory) {
  return Setting("workingDirectory", "WorkingDirectoryNotExist",
                 "WorkingDirectoryNotExist: " + directory,
                 base::Error(directory + " does not exist"));
}
base::Error NewDefaultWorkingDirectoryNotAvailableError(const std::string& message) {
  return Setting("workingDirectory", "DefaultWorkingDirectoryNotAvailable",
                 "DefaultWorkingDirectoryNotAvailable: " + message, base::Error(message));
}
base::Error NewInvalidEnvironmentParameterError(const std::string& message) {
  return Setting("InvalidEnvironmentParameter", message, message, std::nullopt);
}
base::Error NewInvalidUsernameOrPasswordError(const base::Error& cause) {
  return Setting("UsernameOrPasswordInvalid", "UsernameOrPasswordInvalid",
                 "UsernameOrPasswordInvalid: " + cause.Message(), cause);
}

base::Error NewClientNotCreatedError(const std::string& message) {
  return Commander("StartCommanderFailed", "ClientNotCreated", message);
}
base::Error NewCreateClientFailedError(const std::string& message) {
  return Commander("StartCommanderFailed", "CreateClientFailed", message);
}
base::Error NewStartProcessFailedError(const std::string& message) {
  return Commander("StartCommanderFailed", "StartProcessFailed", message);
}
base::Error NewAttachProcessFailedError(const std::string& message) {
  return Commander("StartCommanderFailed", "AttachProcessFailed", message);
}
base::Error NewLoadCommanderFailedError(const std::string& message) {
  return Commander("CommanderNotFound", "LoadCommanderFailed", message);
}
base::Error NewIpcRequestFailedError(const std::string& message) {
  return Commander("IpcError", "RequestError", message);
}
base::Error NewCommanderExitError(const std::string& message) {
  return Commander("CommanderTaskError", "CommanderExit", message);
}
base::Error NewStatusUpdateTimeoutError(const std::string& message) {
  return Commander("CommanderTaskError", "StatusUpdateTimeout", message);
}
base::Error NewCommanderError(const std::string& code, const std::string& subCode,
                              const std::string& message) {
  return Commander(code, subCode, message);
}

}  // namespace morvex::taskerrors
