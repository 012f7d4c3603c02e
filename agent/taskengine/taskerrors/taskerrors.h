// Package taskerrors: why a task invocation could not run, in the terms its reports give the
// server: execution errors with a numeric code (negative category codes, or the system error
// number found on the cause chain), invalid settings, the full disk, and the three-part
// errors of commanders. Each kind is a base::Error carrying a detail; callers tell the kinds
// apart with err.As<CommanderError>(), err.As<ExecutionError>() and
// err.As<InvalidSettingError>(). Depends on base, common/util/errnoutil and interprocess/commander
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "interprocess/commander/commander_error.h"

namespace morvex::taskerrors {

using ErrorCode = int32_t;

// A code's text form: the number in decimal. A commander's sub-code is already text and
// goes to the reports as it stands.
std::string String(ErrorCode code);

// An error with a task error code.
class ExecutionError : public base::ErrorDetail {
 public:
  virtual ErrorCode ErrCode() const = 0;
};

// A named setting that is invalid; the error's message is the full message and its cause
// the failure underneath, if any.
class InvalidSettingError final : public base::ErrorDetail {
 public:
  InvalidSettingError(std::string name, std::string shortMessage)
      : name_(std::move(name)), shortMessage_(std::move(shortMessage)) {}
  const std::string& Name() const { return name_; }
  const std::string& ShortMessage() const { return shortMessage_; }

 private:
  std::string name_;
  std::string shortMessage_;
};

// A commander's error: Error() is "Code.SubCode: Message" (the commander protocol's client
// builds them too).
using CommanderError = commander::CommanderError;

// The category codes.
inline constexpr ErrorCode kGetScriptPathFailed = -1;
inline constexpr ErrorCode kUnknownCommandType = -2;
inline constexpr ErrorCode kSaveScriptFileFailed = -4;
inline constexpr ErrorCode kSetExecutablePermissionFailed = -5;
inline constexpr ErrorCode kSetWindowsPermissionFailed = -6;
inline constexpr ErrorCode kExecuteScriptFailed = -7;
inline constexpr ErrorCode kNoEnoughSpace = -8;
inline constexpr ErrorCode kScriptFileExisted = -9;
inline constexpr ErrorCode kPowershellNotFound = -10;
inline constexpr ErrorCode kSystemDefaultShellNotFound = -11;
inline constexpr ErrorCode kResolvingInstanceNameFailed = -12;
inline constexpr ErrorCode kCreateProcessCollectionFailed = -13;
inline constexpr ErrorCode kCreatePipeFailed = -20;
inline constexpr ErrorCode kLauncherNotFound = -23;
inline constexpr ErrorCode kPluginLoadFailed = -24;
inline constexpr ErrorCode kServerResponseError = -25;

// Execution errors. The text is the category, then "." and the errno phrase when the cause
// chain holds an error number with a phrase, then ": " and the description when there is
// one, then ": " and the cause's text. The code is that error number, else the category's.
base::Error NewGetScriptPathError(const base::Error& cause);
base::Error NewUnknownCommandTypeError(const base::Error& cause);
base::Error NewSaveScriptFileError(const base::Error& cause);
base::Error NewSetExecutablePermissionError(const base::Error& cause);
base::Error NewSetWindowsPermissionError(const base::Error& cause);
base::Error NewExecuteScriptError(const base::Error& cause);
base::Error NewScriptFileExistedError(const std::string& path, const base::Error& cause);
base::Error NewPowershellNotFoundError(const base::Error& cause);
base::Error NewSystemDefaultShellNotFoundError(const base::Error& cause);
base::Error NewResolvingInstanceNameError(const base::Error& cause);
base::Error NewCreateProcessCollectionError(const base::Error& cause);
base::Error NewCreatePipeError(const base::Error& cause);
base::Error NewLauncherNotFoundError(const base::Error& cause);
base::Error NewPluginLoadFailedError(const base::Error& cause);
base::Error NewServerResponseError(const base::Error& cause);
// "NoEnoughSpace: <cause>", always code -8.
base::Error NewNoEnoughSpaceError(const base::Error& cause);

// Setting errors.
base::Error NewHomeDirectoryNotAvailableError(const base::Error& cause);
base::Error NewWorkingDirectoryNotExistError(const std::string& directory);
base::Error NewDefaultWorkingDirectoryNotAvailableError(const std::string& message);
base::Error NewInvalidEnvironmentParameterError(const std::string& message);
base::Error NewInvalidUsernameOrPasswordError(const base::Error& cause);

// Commander errors; the message is the raiser's.
base::Error NewClientNotCreatedError(const std::string& message);
base::Error NewCreateClientFailedError(const std::string& message);
base::Error NewStartProcessFailedError(const std::string& message);
base::Error NewAttachProcessFailedError(const std::string& message);
base::Error NewLoadCommanderFailedError(const std::string& message);
base::Error NewIpcRequestFailedError(const std::string& message);
base::Error NewCommanderExitError(const std::string& message);
base::Error NewStatusUpdateTimeoutError(const std::string& message);
base::Error NewCommanderError(const std::string& code, const std::string& subCode,
                              const std::string& message);

}  // namespace morvex::taskerrors
