#include "agent/taskengine/taskerrors/taskerrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace morvex::taskerrors {
namespace {

ErrorCode CodeOf(const base::Error& e) {
  auto* exec = e.As<ExecutionError>();
  return exec == nullptr ? 0 : exec->ErrCode();
}

TEST(TaskErrorsTest, ExecutionErrorsTakeTheErrnoFromAnywhereInTheCauseChain) {
  base::Error denied = base::Wrapf(base::Error::FromErrno(EACCES, "open /s"), "write script");
  base::Error plain("chmod failed");
  struct Case {
    base::Error err;
    ErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      {NewSaveScriptFileError(denied), 13,
       "SaveScriptFileFailed.PermissionDenied: " + denied.Message()},
      {NewCreatePipeError(base::Error::FromErrno(EMFILE, "pipe")), 24,
       "CreatePipeFailed.TooManyOpenFiles: pipe: " + base::ErrnoText(EMFILE)},
      {NewSetExecutablePermissionError(plain), -5,
       "SetExecutablePermissionFailed: Failed to set executable permission of shell script: "
       "chmod failed"},
      {NewScriptFileExistedError("/w/s.sh", plain), -9,
       "ScriptFileExisted: Saving script to /w/s.sh failed: chmod failed"},
      {NewServerResponseError(plain), -25, "ServerResponseError: chmod failed"},
      {NewResolvingInstanceNameError(plain), -12, "ResolvingInstanceNameFailed: chmod failed"},
      {NewNoEnoughSpaceError(base::Error::FromErrno(ENOSPC, "write")), -8,
       "NoEnoughSpace: write: " + base::ErrnoText(ENOSPC)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(c.err), c.code) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(c.err.As<InvalidSettingError>(), nullptr);
  }
  // A wrapped execution error is still found, and its cause is kept.
  base::Error wrapped = base::Wrapf(NewCreatePipeError(plain), "run");
  EXPECT_EQ(CodeOf(wrapped), -20);
  EXPECT_TRUE(NewCreatePipeError(plain).Is(plain));
}

TEST(TaskErrorsTest, EveryCategoryHasItsCode) {
  const std::pair<std::function<base::Error(const base::Error&)>, ErrorCode> table[] = {
      {NewGetScriptPathError, -1},
      {NewUnknownCommandTypeError, -2},
      {NewSaveScriptFileError, -4},
      {NewSetExecutablePermissionError, -5},
      {NewSetWindowsPermissionError, -6},
      {NewExecuteScriptError, -7},
      {NewNoEnoughSpaceError, -8},
      {NewPowershellNotFoundError, -10},
      {NewSystemDefaultShellNotFoundError, -11},
      {NewResolvingInstanceNameError, -12},
      {NewCreateProcessCollectionError, -13},
      {NewCreatePipeError, -20},
      {NewLauncherNotFoundError, -23},
      {NewPluginLoadFailedError, -24},
      {NewServerResponseError, -25},
  };
  for (const auto& [make, code] : table) EXPECT_EQ(CodeOf(make(base::Error("x"))), code);
  EXPECT_EQ(String(-20), "-20");
}

TEST(TaskErrorsTest, SettingErrors) {
  base::Error cause("no such user");
  struct Case {
    base::Error err;
    std::string name, shortMessage, message;
    const char* cause;
  };
  const Case cases[] = {
      {NewHomeDirectoryNotAvailableError(cause), "homeDir", "HomeDirectoryNotAvailable",
       "HomeDirectoryNotAvailable: Failed to detect home directory of specified user: no such "
       "user",
       "no such user"},
      {NewWorkingDirectoryNotExistError("/nope"), "workingDirectory", "WorkingDirectoryNotExist",
       "WorkingDirectoryNotExist: /nope", "/nope does not exist"},
      {NewDefaultWorkingDirectoryNotAvailableError("no home"), "workingDirectory",
       "DefaultWorkingDirectoryNotAvailable", "DefaultWorkingDirectoryNotAvailable: no home",
       "no home"},
      {NewInvalidEnvironmentParameterError("The environment parameter X is invalid"),
       "InvalidEnvironmentParameter", "The environment parameter X is invalid",
       "The environment parameter X is invalid", nullptr},
  };
  for (const auto& c : cases) {
    auto* s = c.err.As<InvalidSettingError>();
    ASSERT_NE(s, nullptr) << c.message;
    EXPECT_EQ(s->Name(), c.name);
    EXPECT_EQ(s->ShortMessage(), c.shortMessage);
    EXPECT_EQ(c.err.Message(), c.message);
    if (c.cause == nullptr) {
      EXPECT_EQ(c.err.Cause(), nullptr);
    } else {
      ASSERT_NE(c.err.Cause(), nullptr);
      EXPECT_EQ(c.err.Cause()->Message(), c.cause);
    }
    EXPECT_EQ(c.err.As<ExecutionError>(), nullptr);
  }
}

TEST(TaskErrorsTest, CommanderErrors) {
  base::Error e = NewCommanderExitError("commander exit before task finished");
  auto* c = e.As<CommanderError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(e.Message(), "CommanderTaskError.CommanderExit: commander exit before task finished");
  EXPECT_EQ(c->SubMessage(), "CommanderExit: commander exit before task finished");
  EXPECT_EQ(c->subCode, "CommanderExit");
  EXPECT_EQ(NewStatusUpdateTimeoutError("m").As<CommanderError>()->subCode, "StatusUpdateTimeout");
  EXPECT_EQ(NewLoadCommanderFailedError("m").Message(), "CommanderNotFound.LoadCommanderFailed: m");
  EXPECT_EQ(NewCommanderError("A", "B", "c").Message(), "A.B: c");
  EXPECT_EQ(e.As<ExecutionError>(), nullptr);
}

}  // namespace
}  // namespace morvex::taskerrors
