#include "cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output.h"

namespace morvex::cli {
namespace {

using ::testing::ElementsAreArray;

constexpr std::string_view kRed = "\x1b[1;31m";
constexpr std::string_view kYellow = "\x1b[1;33m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Red(std::string_view s) { return Concat(kRed, s, kReset); }
std::string Yellow(std::string_view s) { return Concat(kYellow, s, kReset); }

class TipDetail final : public ErrorWithTip {
 public:
  std::string GetTip(std::string_view language) const override {
    return language == "en" ? "try again later" : "";
  }
};

// A small program: prog [flags] with a group of two subcommands and a hidden one. Every
// case builds its own, since parsing leaves its marks on the flags.
struct Program {
  Program() {
    SetExitFuncForTest([this](int status) { status_ = status; });
    auto record = [this](std::string name) {
      return [this, name](Context&, const std::vector<std::string>& args) -> base::Result<void> {
        ran_ = name;
        args_ = args;
        return runResult_;
      };
    };
    root_.Run = record("prog");
    get_.Run = record("get");
    set_.Run = record("set");
    secret_.Run = record("secret");
    root_.Flags().Add(Flag{.Name = "help",
                           .Shorthand = 'h',
                           .Short = {"print help", "帮助"},
                           .AssignedMode = AssignedSwitch,
                           .Persistent = true});
    root_.Flags().Add(Flag{.Name = "LogPath",
                           .Shorthand = 'L',
                           .Short = {"log path"},
                           .AssignedMode = AssignedSingle,
                           .Persistent = true});
    root_.Flags().Add(Flag{.Name = "verbose",
                           .Shorthand = 'V',
                           .Short = {"enable verbose"},
                           .AssignedMode = AssignedSwitch});
    root_.Flags().Add(Flag{.Name = "internal", .AssignedMode = AssignedSwitch, .Hidden = true});
    get_.Flags().Add(Flag{.Name = "runtime", .Short = {"For runtime only."}});
    set_.Flags().Add(Flag{.Name = "item", .AssignedMode = AssignedRepeatable});
    group_.AddSubCommand(get_);
    group_.AddSubCommand(set_);
    root_.AddSubCommand(group_);
    root_.AddSubCommand(secret_);
  }
  ~Program() {
    SetExitFuncForTest([](int status) { std::exit(status); });
    i18n::SetLanguage("en");
  }

  void Run(std::vector<std::string> args, std::optional<Completion> completion = std::nullopt) {
    ctx_.EnterCommand(root_);
    ctx_.SetCompletion(std::move(completion));
    root_.Execute(ctx_, std::move(args));
  }

  Command root_{.Name = "prog", .Short = {"The program.", "程序"}, .Usage = "prog [flags]"};
  Command group_{.Name = "group", .Short = {"A group of commands"}};
  Command get_{.Name = "get",
               .Short = {"Get things."},
               .Usage = "get [flags]",
               .Sample = "prog group get\n  prog group get --runtime"};
  Command set_{.Name = "set", .Short = {"Set things."}, .Usage = "set [flags]"};
  Command secret_{.Name = "secret", .Short = {"Hidden."}, .Hidden = true};

  std::ostringstream out_;
  Context ctx_{std::make_shared<FlagSet>(), nullptr, &out_};
  std::optional<int> status_;
  std::string ran_;
  std::vector<std::string> args_;
  base::Result<void> runResult_;
};

const char kRootHelp[] =
    "The program.\n"
    "\n"
    "Usage:\n"
    "  prog [flags]\n"
    "\n"
    "Commands:\n"
    "  group A group of commands\n"
    "\n"
    "Flags:\n"
    "  --help,-h    print help\n"
    "  --LogPath,-L log path\n"
    "  --verbose,-V enable verbose\n";

const char kGroupHelp[] =
    "A group of commands\n"
    "\n"
    "Commands:\n"
    "  get   Get things.\n"
    "  set   Set things.\n"
    "\n"
    "Commands:\n"
    "  get   Get things.\n"
    "  set   Set things.\n";

const char kGetHelp[] =
    "Get things.\n"
    "\n"
    "Usage:\n"
    "  prog group get [flags]\n"
    "\n"
    "Sample:\n"
    "  prog group get\n"
    "  prog group get --runtime\n"
    "\n"
    "Flags:\n"
    "  --runtime    For runtime only.\n"
    "  --help,-h    print help\n"
    "  --LogPath,-L log path\n";

TEST(ExecuteTest, DispatchesToRunOrHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> positional;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{}, "prog", {}, ""},
      {{"a", "", "b"}, "prog", {"a", "b"}, ""},
      {{"-L", "/x", "a"}, "prog", {"a"}, ""},
      {{"help"}, "", {}, kRootHelp},
      {{"--help"}, "", {}, kRootHelp},
      {{"a", "help", "b"}, "", {}, kRootHelp},
      {{"group"}, "", {}, kGroupHelp},
      {{"help", "group"}, "", {}, kGroupHelp},
      {{"group", "get", "x", "y"}, "get", {"x", "y"}, ""},
      {{"help", "group", "get"}, "", {}, kGetHelp},
      {{"group", "help", "get"}, "", {}, kGetHelp},
      {{"group", "get", "--help"}, "", {}, kGetHelp},
      // Persistent flags travel into subcommands, with their marks.
      {{"-h", "group", "get"}, "", {}, kGetHelp},
      // A non-persistent flag before a subcommand is not the subcommand's business.
      {{"--verbose", "group", "get"}, "get", {}, ""},
      // Hidden commands still run.
      {{"secret", "s"}, "secret", {"s"}, ""},
      // A repeatable flag swallows the word "help" as a value.
      {{"group", "set", "--item", "help"}, "set", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Program fresh;
    fresh.Run(c.args);
    EXPECT_EQ(fresh.ran_, c.ran);
    EXPECT_EQ(fresh.args_, c.positional);
    EXPECT_EQ(fresh.out_.str(), c.output);
    EXPECT_FALSE(fresh.status_);
  }
}

TEST(ExecuteTest, ErrorReportsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {{"group", "et"},
       Red("ERROR: 'et' is not a valid command\n") + Yellow("\nDid you mean:\n") +
           Yellow("  get\n") + Yellow("  set\n"),
       2},
      // Too far from every name: no suggestion section, still status 2.
      {{"group", "xyzzy"}, Red("ERROR: 'xyzzy' is not a valid command\n"), 2},
      {{"--h"}, Red("ERROR: invalid flag h\n") + Yellow("\nDid you mean:\n") + Yellow("  -h\n"), 2},
      // After a positional word the same flag error is wrapped and offers nothing.
      {{"a", "--h"}, Red("ERROR: parse failed invalid flag h\n"), 1},
      {{"--verbose=1"}, Red("ERROR: flag --verbose can't be assiged\n"), 1},
      {{"-V", "-V"}, Red("ERROR: -V duplicated\n"), 1},
      {{"group", "get", "--verbose"}, Red("ERROR: invalid flag verbose\n"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Program fresh;
    fresh.Run(c.args);
    EXPECT_EQ(fresh.ran_, "");
    EXPECT_EQ(fresh.out_.str(), c.output);
    EXPECT_EQ(fresh.status_, c.status);
  }
}

TEST(ExecuteTest, RunErrorsReportByKind) {
  Program plain;
  plain.runResult_ = base::Fail(base::Error("boom"));
  plain.Run({});
  EXPECT_EQ(plain.out_.str(), Red("ERROR: boom\n"));
  EXPECT_EQ(plain.status_, 1);

  Program tip;
  tip.runResult_ = base::Fail(base::Error::WithDetail("busy", std::make_shared<TipDetail>()));
  tip.Run({});
  EXPECT_EQ(tip.out_.str(), Red("ERROR: busy\n") + Yellow("\ntry again later\n"));
  EXPECT_EQ(tip.status_, 3);

  // Only the error itself counts, not one it wraps.
  Program wrapped;
  wrapped.runResult_ = base::Fail(
      base::Wrapf(base::Error::WithDetail("busy", std::make_shared<TipDetail>()), "outer"));
  wrapped.Run({});
  EXPECT_EQ(wrapped.out_.str(), Red("ERROR: outer: busy\n"));
  EXPECT_EQ(wrapped.status_, 1);
}

TEST(ExecuteTest, HelpFunctionReplacesThePage) {
  Program p;
  p.get_.Help = [](Context& ctx, const std::vector<std::string>& args) -> base::Result<void> {
    Printf(ctx.Writer(), "custom {}\n", args.size());
    return base::Fail(base::Error("no help"));
  };
  p.Run({"group", "get", "a", "b", "--help"});
  EXPECT_EQ(p.out_.str(), "custom 2\n" + Red("ERROR: no help\n"));
  EXPECT_EQ(p.status_, 1);
}

TEST(ExecuteTest, CompletionWritesCandidatesAndNeverRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string current;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{}, "", "group\n"},  // hidden commands are not offered
      {{}, "gr", "group\n"},
      {{}, "x", ""},
      {{"group", ""}, "", "get\nset\n"},
      {{"group"}, "s", "set\n"},
      {{}, "--", "--help\n--LogPath\n--verbose\n"},
      {{}, "-", "--help\n--LogPath\n--verbose\n"},
      {{}, "--L", "--LogPath\n"},
      {{"group", "get"}, "--", "--runtime\n--help\n--LogPath\n"},
      {{"-L", "/x", ""}, "", "group\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.current);
    Program fresh;
    fresh.Run({"ignored"}, Completion{.Current = c.current, .Args = c.args});
    EXPECT_EQ(fresh.out_.str(), c.output);
    EXPECT_EQ(fresh.ran_, "");
    EXPECT_FALSE(fresh.status_);
  }

  Program nothing;
  nothing.Run({}, Completion{.nothingToComplete_ = true});
  EXPECT_EQ(nothing.out_.str(), "");
  EXPECT_EQ(nothing.ran_, "");

  Program bad;
  bad.Run({}, Completion{.Current = "", .Args = {"group", "nope", ""}});
  EXPECT_EQ(bad.out_.str(), Red("ERROR: 'nope' is not a valid command\n"));
  EXPECT_EQ(bad.status_, 2);
}

TEST(ExecuteTest, AutoCompleteReplacesTheBuiltInCandidates) {
  Program p;
  p.get_.AutoComplete = [](Context&, const std::vector<std::string>& args) {
    std::vector<std::string> out = {"one"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  };
  p.Run({}, Completion{.Current = "", .Args = {"group", "get", "x", "help", ""}});
  EXPECT_EQ(p.out_.str(), "one\nx\n");
  EXPECT_EQ(p.ran_, "");
}

TEST(ExecuteTest, TextsFollowTheLanguageWithoutFallBack) {
  Program p;
  i18n::SetLanguage("zh");
  p.Run({"--help"});
  EXPECT_THAT(p.out_.str(), ::testing::StartsWith("程序\n"));
  EXPECT_THAT(p.out_.str(), ::testing::HasSubstr("  group \n"));  // no Chinese text: empty
  EXPECT_THAT(p.out_.str(), ::testing::HasSubstr("  --help,-h    帮助\n"));
}

TEST(ExecuteTest, SuggestionsOfCommandsUseTheirThreshold) {
  Program p;
  p.group_.SuggestDistance = -1;  // exact names only
  EXPECT_THAT(p.group_.GetSuggestions("et"), ::testing::IsEmpty());
  EXPECT_THAT(p.group_.GetSuggestions("get"), ElementsAreArray({"get"}));
  p.group_.SuggestDistance = 4;
  EXPECT_THAT(p.group_.GetSuggestions("xxt"), ElementsAreArray({"get", "set"}));
  EXPECT_EQ(Command{.SuggestDistance = 0}.GetSuggestDistance(), 2);
  // Hidden subcommands are suggested too.
  EXPECT_THAT(p.root_.GetSuggestions("secrets"), ElementsAreArray({"secret"}));
}

}  // namespace
}  // namespace morvex::cli
