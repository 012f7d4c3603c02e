#include "cli/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/wraptask.h"
#include "cli/command.h"

namespace morvex::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A command holding one flag of each mode, parsed in a fresh context.
struct ParseFixture {
  Command cmd{.Name = "prog", .Run = [](Context&, const std::vector<std::string>&) {
                return base::Result<void>();
              }};
  std::ostringstream out;
  Context ctx{std::make_shared<FlagSet>(), nullptr, &out};

  ParseFixture() {
    cmd.Flags().Add(Flag{.Name = "help", .Shorthand = 'h', .AssignedMode = AssignedSwitch});
    cmd.Flags().Add(Flag{.Name = "verbose", .Shorthand = 'V', .AssignedMode = AssignedSwitch});
    cmd.Flags().Add(Flag{.Name = "LogPath", .Shorthand = 'L', .AssignedMode = AssignedSingle});
    cmd.Flags().Add(Flag{.Name = "name", .Aliases = {"alias"}, .AssignedMode = AssignedOptional});
    cmd.Flags().Add(Flag{.Name = "item", .Shorthand = 'i', .AssignedMode = AssignedRepeatable});
    cmd.Flags().Add(Flag{.Name = "field",
                         .AssignedMode = AssignedRepeatable,
                         .Fields = {Field{.Key = ""}, Field{.Key = "k", .Repeatable = true}}});
    ctx.EnterCommand(cmd);
  }

  Flag& F(const char* name) { return *ctx.Flags().Get(name); }

  // Reads everything; returns the words or the first error's text.
  std::pair<std::vector<std::string>, std::string> Parse(std::vector<std::string> args) {
    Parser parser(std::move(args), ctx);
    auto all = parser.ReadAll();
    return {all.words, all.error ? all.error->Message() : ""};
  }
};

struct FlagFormCase {
  std::vector<std::string> args;
  const char* flag;
  bool assigned;
  std::string value;
  std::vector<std::string> values;
  std::vector<std::string> words;
};

TEST(ParserTest, FlagFormsAssignValues) {
  const std::vector<FlagFormCase> cases = {
      {{"--LogPath", "/x"}, "LogPath", true, "/x", {}, {}},
      {{"--LogPath=/x"}, "LogPath", true, "/x", {}, {}},
      {{"--LogPath:/x"}, "LogPath", true, "/x", {}, {}},
      {{"-L", "/x"}, "LogPath", true, "/x", {}, {}},
      {{"-L=/x"}, "LogPath", true, "/x", {}, {}},
      // A single-value flag takes the next argument even when it looks like a flag.
      {{"--LogPath", "--verbose"}, "LogPath", true, "--verbose", {}, {}},
      {{"--LogPath", "-h"}, "LogPath", true, "-h", {}, {}},
      // An empty value after "=" counts as none: the flag waits for the next argument.
      {{"--LogPath=", "/y"}, "LogPath", true, "/y", {}, {}},
      // Given last without a value: assigned, empty.
      {{"--LogPath"}, "LogPath", true, "", {}, {}},
      {{"w", "--LogPath"}, "LogPath", true, "", {}, {"w"}},
      // Only the first splitter counts.
      {{"--item=a=1"}, "item", true, "a=1", {"a=1"}, {}},
      {{"--item=a:1"}, "item", true, "a:1", {"a:1"}, {}},
      // A repeatable flag takes every following plain word, "help" included.
      {{"--item", "a=1", "b=2", "help"}, "item", true, "help", {"a=1", "b=2", "help"}, {}},
      {{"--item=a", "--item", "b", "-i", "c"}, "item", true, "c", {"a", "b", "c"}, {}},
      {{"--item", "a", "--verbose", "w"}, "item", true, "a", {"a"}, {"w"}},
      // An optional-value flag takes one plain word, not a flag.
      {{"--name", "n1", "w"}, "name", true, "n1", {}, {"w"}},
      {{"--name", "--verbose"}, "name", true, "", {}, {}},
      {{"--alias=n2"}, "name", true, "n2", {}, {}},
      // An empty argument is no word but the value of a pending flag.
      {{"", "--LogPath", ""}, "LogPath", true, "", {}, {}},
      {{"--name", "", "w"}, "name", true, "w", {}, {}},
      {{"--verbose"}, "verbose", true, "", {}, {}},
      {{"-V", "w"}, "verbose", true, "", {}, {"w"}},
      {{"w=1", "x:2"}, "verbose", false, "", {}, {"w=1", "x:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseFixture f;
    auto [words, err] = f.Parse(c.args);
    EXPECT_EQ(err, "");
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(f.F(c.flag).IsAssigned(), c.assigned);
    EXPECT_EQ(f.F(c.flag).GetValue().first, c.value);
    EXPECT_EQ(f.F(c.flag).GetValues(), c.values);
  }
}

TEST(ParserTest, BadFormsFail) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--"}, "not support '--' in command line"},
      {{"--=x"}, "not support '--' in command line"},
      {{"-"}, "not support flag form -"},
      {{"-Lvalue"}, "not support flag form -Lvalue"},
      {{"-hV"}, "not support flag form -hV"},
      {{"-x"}, "unknown flag -x"},
      {{"--bogus"}, "invalid flag bogus"},
      {{"--help=1"}, "flag --help can't be assiged"},
      {{"--help:yes"}, "flag --help can't be assiged"},
      {{"--verbose", "--verbose"}, "--verbose duplicated"},
      // The duplicate names the form of its second use.
      {{"--help", "-h"}, "-h duplicated"},
      {{"-L", "a", "--LogPath", "b"}, "--LogPath duplicated"},
      {{"--name=a", "--alias=b"}, "--alias duplicated"},
      {{"--field", "k=1", "x=2"}, "--field can't assign with x="},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ParseFixture f;
    EXPECT_EQ(f.Parse(args).second, want);
  }
}

TEST(ParserTest, FieldsCollectKeyedAndPlainValues) {
  ParseFixture f;
  auto [words, err] = f.Parse({"--field", "plain", "k=1", "k=2=3"});
  ASSERT_EQ(err, "");
  Flag& flag = f.F("field");
  EXPECT_THAT(flag.GetValues(), ElementsAre("plain", "k=1", "k=2=3"));
  EXPECT_EQ(flag.GetFieldValue(""), std::make_pair(std::string("plain"), true));
  EXPECT_EQ(flag.GetFieldValue("k"), std::make_pair(std::string("2=3"), true));
  EXPECT_THAT(flag.GetFieldValues("k"), ElementsAre("1", "2=3"));
  EXPECT_THAT(flag.GetFieldValues("none"), IsEmpty());

  ParseFixture noPlain;
  noPlain.F("field").Fields = {Field{.Key = "k"}};
  EXPECT_EQ(noPlain.Parse({"--field", "v"}).second, "--field can't assign with value");
}

TEST(ParserTest, ReadNextReportsFlagsWordsAndEnd) {
  ParseFixture f;
  Parser parser({"--verbose", "w", "-L", "x"}, f.ctx);
  auto a = parser.readNext();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->flag, &f.F("verbose"));
  EXPECT_FALSE(a->word);
  auto b = parser.readNext();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->word, "w");
  EXPECT_THAT(parser.Rest(), ElementsAre("-L", "x"));
  ASSERT_TRUE(parser.readNext());
  auto d = parser.readNext();  // the value of -L
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->more);
  EXPECT_EQ(d->flag, nullptr);
  auto end = parser.readNext();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->more);
}

TEST(ParserTest, ReadAllKeepsWordsBeforeTheError) {
  ParseFixture f;
  Parser parser({"a", "b", "--bogus", "c"}, f.ctx);
  auto all = parser.ReadAll();
  ASSERT_TRUE(all.error);
  EXPECT_EQ(all.error->Message(), "invalid flag bogus");
  EXPECT_THAT(all.words, ElementsAre("a", "b"));
}

TEST(ParserTest, UnknownLongFlagsAreCollectedWhenEnabled) {
  ParseFixture f;
  f.ctx.SetUnknownFlags(std::make_shared<FlagSet>());
  auto [words, err] = f.Parse({"--extra", "v", "--other=1", "w"});
  ASSERT_EQ(err, "");
  EXPECT_THAT(words, ElementsAre("w"));
  ASSERT_NE(f.ctx.UnknownFlags()->Get("extra"), nullptr);
  EXPECT_EQ(f.ctx.UnknownFlags()->Get("extra")->GetValue().first, "v");
  EXPECT_EQ(f.ctx.UnknownFlags()->Get("other")->GetValue().first, "1");

  ParseFixture twice;
  twice.ctx.SetUnknownFlags(std::make_shared<FlagSet>());
  EXPECT_EQ(twice.Parse({"--extra", "--extra"}).second, "flag duplicated --extra");
  // Unknown shorthands are never collected.
  EXPECT_EQ(twice.Parse({"-z"}).second, "unknown flag -z");
}

TEST(ParserTest, InvalidModeStopsWhenFirstAsked) {
  ParseFixture f;
  f.cmd.Flags().Add(Flag{.Name = "odd", .AssignedMode = static_cast<AssignedMode>(5)});
  f.ctx.EnterCommand(f.cmd);
  EXPECT_THROW(f.Parse({"--odd"}), base::PanicException);
  try {
    f.F("odd").NeedsValue();
  } catch (const base::PanicException& e) {
    EXPECT_STREQ(e.what(), "unexpected Flag.AssignedMode 5");
  }
}

TEST(FlagSetTest, ProgrammingErrorsInTablesStop) {
  FlagSet set;
  set.Add(Flag{.Name = "a", .Shorthand = 'a'});
  EXPECT_THROW(set.Add(Flag{.Name = "b", .Shorthand = 'a'}), base::PanicException);
  EXPECT_THROW(set.Add(Flag{.Name = "c", .Aliases = {"a"}}), base::PanicException);
  EXPECT_THROW(set.Add(Flag{.Name = "f", .AssignedMode = AssignedSingle, .Fields = {Field{}}}),
               base::PanicException);
  EXPECT_FALSE(set.AddByName("a"));
  EXPECT_EQ(set.AddByName("a").error().Message(), "flag duplicated --a");
  ASSERT_TRUE(set.AddByName("new"));
  EXPECT_EQ(set.Flags().back()->AssignedMode, AssignedOptional);
}

TEST(FlagSetTest, LookupsRecordTheFormation) {
  FlagSet set;
  set.Add(Flag{.Name = "help", .Shorthand = 'h', .Aliases = {"aide"}});
  EXPECT_THAT(set.Get("help")->GetFormations(), ElementsAre("--help", "--aide", "-h"));
  EXPECT_EQ(set.GetByShorthand('h')->GetFormation(), "-h");
  EXPECT_EQ(set.Get("aide")->GetFormation(), "--aide");
  EXPECT_EQ(set.Get("nope"), nullptr);
}

TEST(FlagTest, ValueAccessors) {
  Flag required{.Name = "r", .DefaultValue = "def", .Required = true};
  EXPECT_EQ(required.GetValue(), std::make_pair(std::string("def"), false));
  Flag plain{.Name = "p", .DefaultValue = "def"};
  EXPECT_EQ(plain.GetValue(), std::make_pair(std::string(), false));
  EXPECT_EQ(plain.GetStringOrDefault("d"), "d");
  EXPECT_EQ(plain.GetIntegerOrDefault(7), 7);

  const std::vector<std::pair<std::string, int64_t>> ints = {
      {"42", 42}, {"-5", -5}, {"+5", 5}, {"", 7}, {"4x", 7}, {"x", 7}, {"+-1", 7}};
  for (const auto& [text, want] : ints) {
    Flag f{.Name = "n", .AssignedMode = AssignedSingle};
    ASSERT_TRUE(f.Assign(text));
    EXPECT_EQ(f.GetIntegerOrDefault(7), want) << text;
    EXPECT_EQ(f.GetStringOrDefault("d"), text);
  }

  Flag withDefaults{.Name = "f",
                    .AssignedMode = AssignedRepeatable,
                    .Fields = {Field{.Key = "k", .DefaultValue = "dk"}, Field{.Key = "e"}}};
  EXPECT_EQ(withDefaults.GetFieldValue("k"), std::make_pair(std::string("dk"), false));
  EXPECT_EQ(withDefaults.GetFieldValue("e"), std::make_pair(std::string(), false));
}

TEST(ContextTest, CheckFlagsReportsFieldsExclusionsAndMissingFlags) {
  struct Case {
    std::vector<Flag> flags;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{Flag{.Name = "must", .Required = true}}, {}, "missing flag --must"},
      {{Flag{.Name = "must", .Required = true}}, {"--must=x"}, ""},
      {{Flag{.Name = "a", .AssignedMode = AssignedSwitch, .ExcludeWith = {"b"}},
        Flag{.Name = "b", .AssignedMode = AssignedSwitch}},
       {"--b", "--a"},
       "flag --a is exclusive with --b"},
      {{Flag{.Name = "a", .AssignedMode = AssignedSwitch, .ExcludeWith = {"b"}},
        Flag{.Name = "b", .AssignedMode = AssignedSwitch}},
       {"--a"},
       ""},
      {{Flag{.Name = "f",
             .AssignedMode = AssignedRepeatable,
             .Fields = {Field{.Key = "k", .Required = true}, Field{.Key = ""}}}},
       {"--f", "v"},
       "bad flag format --f with field k= required"},
      {{Flag{.Name = "f",
             .AssignedMode = AssignedRepeatable,
             .Fields = {Field{.Key = "", .Required = true}, Field{.Key = "k"}}}},
       {"--f", "k=1"},
       "bad flag format --f with field value required"},
      {{Flag{.Name = "f", .AssignedMode = AssignedRepeatable, .Fields = {Field{.Key = "k"}}}},
       {"--f", "k=1", "k=2"},
       "bad flag format --f with field k= duplicated"},
      {{Flag{.Name = "f", .AssignedMode = AssignedRepeatable, .Fields = {Field{.Key = ""}}}},
       {"--f", "1", "2"},
       "bad flag format --f with field value duplicated"},
      // Fields of a flag that was not given are not checked.
      {{Flag{.Name = "f",
             .AssignedMode = AssignedRepeatable,
             .Fields = {Field{.Key = "k", .Required = true}}}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Command cmd{.Name = "p"};
    for (const auto& flag : c.flags) cmd.Flags().Add(flag);
    std::ostringstream out;
    Context ctx(std::make_shared<FlagSet>(), nullptr, &out);
    ctx.EnterCommand(cmd);
    Parser parser(c.args, ctx);
    ASSERT_FALSE(parser.ReadAll().error);
    auto ok = ctx.CheckFlags();
    EXPECT_EQ(ok ? "" : ok.error().Message(), c.want);
  }
}

TEST(ContextTest, EnterCommandKeepsOnlyPersistentFlagsOfTheCommandsAbove) {
  Command root{.Name = "root"};
  auto help = root.Flags().Add(
      Flag{.Name = "help", .Shorthand = 'h', .AssignedMode = AssignedSwitch, .Persistent = true});
  root.Flags().Add(Flag{.Name = "local", .Shorthand = 'l', .AssignedMode = AssignedSwitch});
  Command sub{.Name = "sub"};
  sub.Flags().Add(Flag{.Name = "own", .AssignedMode = AssignedSwitch});
  // An inherited persistent flag takes over the formations it shares with an own flag.
  sub.Flags().Add(Flag{.Name = "lower", .Shorthand = 'h'});
  root.AddSubCommand(sub);

  std::ostringstream out;
  Context ctx(std::make_shared<FlagSet>(), nullptr, &out);
  ctx.EnterCommand(root);
  Parser(std::vector<std::string>{"--help", "--local"}, ctx).ReadAll();
  ctx.EnterCommand(sub);

  std::vector<std::string> names;
  for (const auto& flag : ctx.Flags().Flags()) names.push_back(flag->Name);
  EXPECT_THAT(names, ElementsAreArray({"own", "lower", "help"}));
  EXPECT_EQ(ctx.Flags().Get("local"), nullptr);
  EXPECT_EQ(ctx.Flags().Get("help"), help.get());
  EXPECT_TRUE(ctx.Flags().Get("help")->IsAssigned());
  // The replacing insert of the inherited flag took its formations.
  EXPECT_EQ(ctx.Flags().GetByShorthand('h'), help.get());
}

TEST(ContextTest, UnknownFlagSetFollowsTheEnteredCommand) {
  Command open{.Name = "open", .EnableUnknownFlag = true};
  Command closed{.Name = "closed"};
  std::ostringstream out;
  Context ctx(std::make_shared<FlagSet>(), nullptr, &out);
  ctx.EnterCommand(open);
  FlagSet* first = ctx.UnknownFlags();
  ASSERT_NE(first, nullptr);
  ctx.EnterCommand(open);
  EXPECT_EQ(ctx.UnknownFlags(), first);
  ctx.EnterCommand(closed);
  EXPECT_EQ(ctx.UnknownFlags(), nullptr);
}

}  // namespace
}  // namespace morvex::cli
