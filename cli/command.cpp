#include "cli/command.h"

#include <cstdlib>
#include <iostream>

#include "cli/output.h"
#include "cli/suggest.h"

namespace morvex::cli {
namespace {

// Error reports end the process; always on.
constexpr bool withExitCode = true;

std::function<void(int)>& ExitFunc() {
  static std::function<void(int)> exitFunc = [](int status) { std::exit(status); };
  return exitFunc;
}

std::string& VersionText() {
  static std::string version = "0.0.1";
  return version;
}

// Collects the lines of one list and writes them aligned.
class ColumnList {
 public:
  void Add(std::string_view first, std::string_view second) {
    text_ += "  ";
    text_ += first;
    text_ += '\t';
    text_ += second;
    text_ += '\n';
  }
  void WriteTo(std::ostream& writer) const { Printf(writer, "{}", AlignColumns(text_)); }

 private:
  std::string text_;
};

}  // namespace

void SetExitFuncForTest(std::function<void(int)> exitFunc) { ExitFunc() = std::move(exitFunc); }

void SetVersion(std::string version) { VersionText() = std::move(version); }

std::string GetVersion() { return VersionText(); }

// --- Command ---

void Command::AddSubCommand(Command& sub) {
  sub.parent_ = this;
  subCommands_.push_back(&sub);
}

FlagSet& Command::Flags() { return *SharedFlags(); }

std::shared_ptr<FlagSet> Command::SharedFlags() {
  if (!flags_) flags_ = std::make_shared<FlagSet>();
  return flags_;
}

Command* Command::GetSubCommand(std::string_view name) const {
  for (Command* sub : subCommands_) {
    if (sub->Name == name) return sub;
  }
  return nullptr;
}

int Command::GetSuggestDistance() const {
  if (SuggestDistance < 0) return 0;
  if (SuggestDistance == 0) return 2;
  return SuggestDistance;
}

std::string Command::GetUsageWithParent() const {
  std::string usage = Usage;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) usage = p->Name + " " + usage;
  return usage;
}

std::vector<std::string> Command::GetSuggestions(std::string_view typed) const {
  Suggester suggester(typed, GetSuggestDistance());
  for (const Command* sub : subCommands_) suggester.Apply(sub->Name);
  return suggester.Results();
}

void Command::Execute(Context& ctx, std::vector<std::string> args) {
  if (const auto* completion = ctx.Completion()) {
    if (completion->nothingToComplete_) return;
    args = completion->Args;
  }
  if (auto ok = execute(ctx, std::move(args)); !ok) processError(ctx, ok.error());
}

base::Result<void> Command::execute(Context& ctx, std::vector<std::string> args) {
  std::vector<std::string> positional;
  if (DisableFlagParsing) {
    positional = std::move(args);
  } else {
    Parser parser(std::move(args), ctx);
    std::optional<std::string> word;
    while (true) {
      auto next = parser.readNext();
      if (!next) return base::Fail(next.error());
      if (next->word && !next->word->empty()) {
        word = std::move(next->word);
        break;
      }
      if (!next->more) break;
    }
    if (word) {
      if (*word == "help") {
        ctx.SetHelp(true);
        return execute(ctx, parser.Rest());
      }
      if (Command* sub = GetSubCommand(*word)) {
        ctx.EnterCommand(*sub);
        return sub->execute(ctx, parser.Rest());
      }
      if (!Run) return base::Fail(InvalidCommandError::New(*word, ctx));
    }
    auto rest = parser.ReadAll();
    // The wrapped text only: an unknown flag after a positional word offers no suggestions.
    if (rest.error) return base::Fail(base::Errorf("parse failed {}", rest.error->Message()));
    if (auto ok = ctx.CheckFlags(); !ok) return ok;
    if (Flag* help = ctx.Flags().Get("help"); help != nullptr && help->IsAssigned()) {
      ctx.SetHelp(true);
    }
    if (word) positional.push_back(std::move(*word));
    for (auto& w : rest.words) {
      if (w == "help") {
        ctx.SetHelp(true);
      } else {
        positional.push_back(std::move(w));
      }
    }
  }

  if (ctx.Completion() != nullptr) {
    if (AutoComplete) {
      for (const auto& candidate : AutoComplete(ctx, positional)) {
        Printf(ctx.Writer(), "{}\n", candidate);
      }
    } else {
      ExecuteComplete(ctx, positional);
    }
    return {};
  }
  if (!ctx.IsHelp() && Run) return Run(ctx, positional);
  executeHelp(ctx, positional);
  return {};
}

void Command::executeHelp(Context& ctx, const std::vector<std::string>& args) {
  if (Help) {
    if (auto ok = Help(ctx, args); !ok) processError(ctx, ok.error());
    return;
  }
  PrintHead(ctx);
  PrintUsage(ctx);
  PrintSample(ctx);
  PrintSubCommands(ctx);
  PrintFlags(ctx);
}

void Command::processError(Context& ctx, const base::Error& err) {
  std::ostream& writer = ctx.Writer();
  Errorf(writer, "ERROR: {}\n", err.Message());
  int status = 1;
  if (const auto* suggestible = OwnDetail<SuggestibleError>(err)) {
    PrintSuggestions(ctx, i18n::GetLanguage(), suggestible->GetSuggestions());
    status = 2;
  } else if (const auto* withTip = OwnDetail<ErrorWithTip>(err)) {
    Noticef(writer, "\n{}\n", withTip->GetTip(i18n::GetLanguage()));
    status = 3;
  }
  writer.flush();
  if (withExitCode) ExitFunc()(status);
}

void Command::ExecuteComplete(Context& ctx, const std::vector<std::string>& /*args*/) {
  const auto* completion = ctx.Completion();
  if (completion == nullptr) return;
  const std::string& current = completion->Current;
  std::ostream& writer = ctx.Writer();
  if (current.starts_with("-")) {
    for (const auto& flag : ctx.Flags().Flags()) {
      // A flag known only by its shorthand has no long form to offer.
      if (flag->Hidden || flag->Name.empty()) continue;
      if (("--" + flag->Name).starts_with(current)) Printf(writer, "--{}\n", flag->Name);
    }
    return;
  }
  for (const Command* sub : subCommands_) {
    if (!sub->Hidden && sub->Name.starts_with(current)) Printf(writer, "{}\n", sub->Name);
  }
}

void Command::PrintHead(Context& ctx) { Printf(ctx.Writer(), "{}\n", Short.Current()); }

void Command::PrintUsage(Context& ctx) {
  if (Usage.empty()) {
    PrintSubCommands(ctx);
    return;
  }
  Printf(ctx.Writer(), "\nUsage:\n  {}\n", GetUsageWithParent());
}

void Command::PrintSample(Context& ctx) {
  if (!Sample.empty()) Printf(ctx.Writer(), "\nSample:\n  {}\n", Sample);
}

void Command::PrintSubCommands(Context& ctx) {
  if (subCommands_.empty()) return;
  Printf(ctx.Writer(), "\nCommands:\n");
  ColumnList list;
  for (const Command* sub : subCommands_) {
    if (!sub->Hidden) list.Add(sub->Name, sub->Short.Current());
  }
  list.WriteTo(ctx.Writer());
}

void Command::PrintFlags(Context& ctx) {
  if (Flags().Flags().empty()) return;
  Printf(ctx.Writer(), "\nFlags:\n");
  ColumnList list;
  for (const auto& flag : ctx.Flags().Flags()) {
    if (flag->Hidden) continue;
    std::string first = "--" + flag->Name;
    if (flag->Shorthand != 0) first += ",-" + EncodeCodePoint(flag->Shorthand);
    list.Add(first, flag->Short.Current());
  }
  list.WriteTo(ctx.Writer());
}

void Command::PrintFailed(Context& ctx, const base::Error& err, std::string_view suggestion) {
  Errorf(ctx.Writer(), "ERROR: {}\n", err.Message());
  Printf(ctx.Writer(), "{}\n", suggestion);
}

void Command::PrintTail(Context& ctx) {
  Printf(ctx.Writer(), "\nUse `{} --help` for more information.\n", Name);
}

// --- Context ---

Context::Context(std::shared_ptr<FlagSet> flags, std::shared_ptr<FlagSet> unknownFlags,
                 std::ostream* writer)
    : flags_(std::move(flags)),
      unknownFlags_(std::move(unknownFlags)),
      writer_(writer != nullptr ? writer : &std::cout) {}

void Context::EnterCommand(::morvex::cli::Command& command) {
  command_ = &command;
  if (!command.EnableUnknownFlag) {
    unknownFlags_.reset();
  } else if (!unknownFlags_) {
    unknownFlags_ = std::make_shared<FlagSet>();
  }
  auto own = command.SharedFlags();
  if (!flags_) {
    flags_ = own;
    return;
  }
  auto merged = std::make_shared<FlagSet>();
  for (const auto& flag : own->Flags()) merged->Add(flag);
  for (const auto& flag : flags_->Flags()) {
    if (flag->Persistent) merged->Merge(flag);
  }
  flags_ = std::move(merged);
}

base::Result<void> Context::CheckFlags() const {
  for (const auto& flag : flags_->Flags()) {
    if (flag->IsAssigned()) {
      for (const auto& field : flag->Fields) {
        if (auto ok = field.Check(); !ok) {
          return base::Fail(
              base::Errorf("bad flag format --{} with field {}", flag->Name, ok.error()));
        }
      }
      for (const auto& name : flag->ExcludeWith) {
        if (Flag* other = flags_->Get(name); other != nullptr && other->IsAssigned()) {
          return base::Fail(base::Errorf("flag --{} is exclusive with --{}", flag->Name, name));
        }
      }
    } else if (flag->Required) {
      return base::Fail(base::Errorf("missing flag --{}", flag->Name));
    }
  }
  return {};
}

base::Result<Flag*> Context::DetectLong(std::string_view name) {
  if (Flag* flag = flags_->Get(name)) return flag;
  if (unknownFlags_) {
    auto added = unknownFlags_->AddByName(std::string(name));
    if (!added) return base::Fail(added.error());
    return added->get();
  }
  return base::Fail(InvalidFlagError::New(std::string(name), *this));
}

base::Result<Flag*> Context::DetectShorthand(char32_t c) {
  if (Flag* flag = flags_->GetByShorthand(c)) return flag;
  return base::Fail(base::Errorf("unknown flag -{}", EncodeCodePoint(c)));
}

// --- errors ---

std::vector<std::string> InvalidCommandError::GetSuggestions() const {
  if (ctx_.Command() == nullptr) return {};
  return ctx_.Command()->GetSuggestions(Name);
}

base::Error InvalidCommandError::New(std::string name, const Context& ctx) {
  std::string text = "'" + name + "' is not a valid command";
  return base::Error::WithDetail(std::move(text),
                                 std::make_shared<InvalidCommandError>(std::move(name), ctx));
}

std::vector<std::string> InvalidFlagError::GetSuggestions() const {
  int threshold = ctx_.Command() != nullptr ? ctx_.Command()->GetSuggestDistance() : 2;
  return ctx_.Flags().GetSuggestions(Flag, threshold);
}

base::Error InvalidFlagError::New(std::string flag, const Context& ctx) {
  std::string text = "invalid flag " + flag;
  return base::Error::WithDetail(std::move(text),
                                 std::make_shared<InvalidFlagError>(std::move(flag), ctx));
}

void PrintSuggestions(Context& ctx, std::string_view /*language*/,
                      const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return;
  Noticef(ctx.Writer(), "\nDid you mean:\n");
  for (const auto& suggestion : suggestions) Noticef(ctx.Writer(), "  {}\n", suggestion);
}

}  // namespace morvex::cli
