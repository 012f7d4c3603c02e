#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/completion.h"
#include "cli/flag.h"
#include "cli/i18n/i18n.h"
#include "cli/parser.h"

namespace morvex::cli {

class Context;

// A command's run function (and the signature of a replacement help page).
using RunFunc =
    std::function<base::Result<void>(Context& ctx, const std::vector<std::string>& args)>;
// A command's own completion: the candidates for the positional arguments.
using AutoCompleteFunc =
    std::function<std::vector<std::string>(Context& ctx, const std::vector<std::string>& args)>;

// A command of the tree. Programs declare commands as process-wide objects (their
// addresses must not change once they are in a tree).
struct Command {
  std::string Name{};  // the word that selects the command
  i18n::Text Short{};  // one line shown by help
  i18n::Text Long{};   // carried, not shown
  std::string Usage{};
  std::string Sample{};
  bool EnableUnknownFlag = false;   // collect unknown long flags instead of refusing them
  bool DisableFlagParsing = false;  // hand the arguments to Run untouched
  int SuggestDistance = 0;          // negative: 0, 0: 2, else as given
  bool Hidden = false;              // left out of the command list and of completion
  RunFunc Run{};                    // none for a pure group of subcommands
  RunFunc Help{};                   // replaces the built-in help page
  AutoCompleteFunc AutoComplete{};  // replaces the built-in completion

  // The tree and the flags, kept by the framework.
  Command* parent_ = nullptr;
  std::vector<Command*> subCommands_{};
  std::shared_ptr<FlagSet> flags_{};

  void AddSubCommand(Command& sub);
  // The command's own flag set, created empty on first use.
  FlagSet& Flags();
  std::shared_ptr<FlagSet> SharedFlags();
  const std::vector<Command*>& SubCommands() const { return subCommands_; }
  Command* Parent() const { return parent_; }

  // Runs the tree for `args` (the process arguments without the program name, or the
  // completion request's words): parses flags, enters subcommands, then runs, shows help
  // or writes completion candidates. Errors go to the error report, which ends the process
  // with status 1, 2 (suggestions) or 3 (a tip).
  void Execute(Context& ctx, std::vector<std::string> args);
  // The first subcommand named `name`, or nullptr.
  Command* GetSubCommand(std::string_view name) const;
  int GetSuggestDistance() const;
  // Usage prefixed by the names of the ancestors, the root's first.
  std::string GetUsageWithParent() const;
  // The subcommand names (hidden ones included) nearest to `typed`.
  std::vector<std::string> GetSuggestions(std::string_view typed) const;
  // Writes the completion candidates for the context's request.
  void ExecuteComplete(Context& ctx, const std::vector<std::string>& args);

  // Pieces of the help page, written to the context's writer.
  void PrintHead(Context& ctx);
  void PrintUsage(Context& ctx);
  void PrintSample(Context& ctx);
  void PrintSubCommands(Context& ctx);
  void PrintFlags(Context& ctx);
  void PrintFailed(Context& ctx, const base::Error& err, std::string_view suggestion);
  void PrintTail(Context& ctx);

 private:
  base::Result<void> execute(Context& ctx, std::vector<std::string> args);
  void executeHelp(Context& ctx, const std::vector<std::string>& args);
  void processError(Context& ctx, const base::Error& err);
};

// The parsing state of one process: the current command, the flags valid for it and
// where output goes.
class Context final : public FlagDetector {
 public:
  // `flags` may be null; `writer` is where help, error reports and candidates go.
  Context(std::shared_ptr<FlagSet> flags, std::shared_ptr<FlagSet> unknownFlags,
          std::ostream* writer);

  bool IsHelp() const { return help_; }
  void SetHelp(bool help) { help_ = help; }
  ::morvex::cli::Command* Command() const { return command_; }
  const ::morvex::cli::Completion* Completion() const {
    return completion_ ? &*completion_ : nullptr;
  }
  // The flags valid for the current command: its own, then the persistent ones of the
  // commands above it.
  FlagSet& Flags() const { return *flags_; }
  std::ostream& Writer() const { return *writer_; }
  FlagSet* UnknownFlags() const { return unknownFlags_.get(); }
  void SetUnknownFlags(std::shared_ptr<FlagSet> flags) { unknownFlags_ = std::move(flags); }
  void SetCompletion(std::optional<::morvex::cli::Completion> completion) {
    completion_ = std::move(completion);
  }

  // Makes `command` the current command and merges the flag sets.
  void EnterCommand(::morvex::cli::Command& command);
  // Field checks, exclusions and required flags: "bad flag format --<name> with field
  // <error>", "flag --<a> is exclusive with --<b>", "missing flag --<name>".
  base::Result<void> CheckFlags() const;

  base::Result<Flag*> DetectLong(std::string_view name) override;
  base::Result<Flag*> DetectShorthand(char32_t c) override;

 private:
  bool help_ = false;
  std::shared_ptr<FlagSet> flags_{};
  std::shared_ptr<FlagSet> unknownFlags_{};
  ::morvex::cli::Command* command_ = nullptr;
  std::optional<::morvex::cli::Completion> completion_{};
  std::ostream* writer_{};
};

// An error that offers "Did you mean" suggestions (error report status 2).
class SuggestibleError : public base::ErrorDetail {
 public:
  virtual std::vector<std::string> GetSuggestions() const = 0;
};

// An error that offers a tip (error report status 3).
class ErrorWithTip : public base::ErrorDetail {
 public:
  virtual std::string GetTip(std::string_view language) const = 0;
};

// "'<name>' is not a valid command", suggesting subcommands of the context's command.
class InvalidCommandError final : public SuggestibleError {
 public:
  InvalidCommandError(std::string name, const Context& ctx) : Name(std::move(name)), ctx_(ctx) {}
  std::vector<std::string> GetSuggestions() const override;
  static base::Error New(std::string name, const Context& ctx);

  std::string Name{};

 private:
  const Context& ctx_;
};

// "invalid flag <name>" (the long name as typed), suggesting keys of the context's flags.
class InvalidFlagError final : public SuggestibleError {
 public:
  InvalidFlagError(std::string flag, const Context& ctx) : Flag(std::move(flag)), ctx_(ctx) {}
  std::vector<std::string> GetSuggestions() const override;
  static base::Error New(std::string flag, const Context& ctx);

  std::string Flag{};

 private:
  const Context& ctx_;
};

// The detail of type T that `err` itself carries (not one of the errors it wraps).
template <typename T>
const T* OwnDetail(const base::Error& err) {
  const T* detail = err.As<T>();
  if (detail != nullptr && err.Cause() != nullptr && err.Cause()->As<T>() == detail) {
    return nullptr;
  }
  return detail;
}

// "\nDid you mean:\n" and one "  <suggestion>\n" per entry, each in the notice colour;
// nothing for an empty list.
void PrintSuggestions(Context& ctx, std::string_view language,
                      const std::vector<std::string>& suggestions);

// Where the error report's status goes: std::exit by default. Tests replace it.
void SetExitFuncForTest(std::function<void(int)> exitFunc);

// A version text a program may set and read ("0.0.1" at start); the framework does not
// use it.
void SetVersion(std::string version);
std::string GetVersion();

}  // namespace morvex::cli
