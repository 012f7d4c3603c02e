// Runs the built vyq-plugin-manager from a temporary install tree, with the fake management
// server and metadata service as its server and metadata service: help pages, version, log,
// option parsing, the choice of the operation and the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pluginmanager/test_support_e2e.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Outcome = morvex::testing_process::Outcome;

constexpr const char* kManager = PLUGIN_MANAGER_PATH;
constexpr const char* kService = MORVEX_SERVICE_PATH;
constexpr const char* kGoldenDir = GOLDEN_DIR;
constexpr const char* kRed = "\x1b[1;31m";
constexpr const char* kReset = "\x1b[0m";

using morvex::pluginmanager::testsupport::ReadFile;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

class PluginManagerE2ETest : public morvex::pluginmanager::testsupport::InstallTree {
 protected:
  PluginManagerE2ETest() : InstallTree(kManager) {}

  std::string Version() {
    Outcome v = morvex::testing_process::RunProgram(kService, {"--version"}, {});
    return v.out.substr(0, v.out.find('\n'));
  }
  // The lines of the log that carry msg.
  std::vector<std::string> LogLines(const std::string& msg) const {
    std::vector<std::string> lines;
    std::stringstream ss(LogText());
    for (std::string line; std::getline(ss, line);) {
      if (line.find("msg=\"" + msg + "\"") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(PluginManagerE2ETest, NoArgumentsPrintTheOptionListAndHelpThePage) {
  Outcome none = Run({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, ReadFile(fs::path(kGoldenDir) / "flags.golden"));
  EXPECT_EQ(none.err, "");
  const std::string help =
      ReplaceAll(ReadFile(fs::path(kGoldenDir) / "help.golden"), "@VERSION@", Version());
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    Outcome page = Run(args);
    EXPECT_EQ(page.status, 0) << args[0];
    EXPECT_EQ(page.out, help) << args[0];
  }
}

TEST_F(PluginManagerE2ETest, VersionIsTheAgentsAndTheLogHasItsLink) {
  const std::string version = Version();
  ASSERT_FALSE(version.empty());
  for (const auto& flag : {"--version", "-v"}) {
    Outcome v = Run({flag, "--list", "--status"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, version + "\n") << flag;
  }
  fs::path link = version_ / "log" / "vyq_plugin_manager.log";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_THAT(fs::read_symlink(link).filename().string(),
              ::testing::MatchesRegex("vyq_plugin_manager\\.log\\.[0-9]{8}"));
  EXPECT_TRUE(fs::is_regular_file(version_ / "log" / fs::read_symlink(link).filename()));
  // The plug-in directory beside the version directory is made at start.
  EXPECT_TRUE(fs::is_directory(root_ / "plugin"));
}

TEST_F(PluginManagerE2ETest, TheAgentsCallsAreParsedAsTheTableSays) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fields;
    std::string head;  // the operation's failure line starts with it
  };
  const std::vector<Case> cases = {
      {{"-e", "--local", "-P", "vyq-agent", "-p", "--start"},
       {"exec=true", "local=true", "plugin=vyq-agent", "params=--start", "pluginversion= "},
       "ExecutePlugin"},
      {{"--exec", "-P", "vyq-agent", "-n", "1.2.3", "-p", "--upgrade"},
       {"exec=true", "local=false", "plugin=vyq-agent", "params=--upgrade", "pluginversion=1.2.3"},
       "ExecutePlugin"},
      // Values joined by "=" and ":", and the options without a letter.
      {{"--exec", "--plugin=a", "--pluginVersion:2", "--pluginId", "id-1", "--paramsV2", "x y",
        "--url", "u", "-s", ";", "-F", "f.zip", "--timeout", "0", "--fetchTimeout=-1"},
       {"plugin=a", "pluginversion=2", "pluginId=id-1", "paramsV2=\"x y\"", "url=u",
        "separator=\";\"", "file=f.zip"},
       "Execute plugin from file:  f.zip\nExecutePluginFromFile PACKAGE_NOT_FOUND: "},
  };
  server_.SetReply("POST", "/tarsk/api/v1/plugin/list", {200, R"({"pluginList": []})"});
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("-V");
    Outcome o = Run(args);
    EXPECT_NE(o.status, 0) << args[0];
    EXPECT_THAT(o.out, StartsWith(c.head)) << args[0];
    EXPECT_EQ(o.err, "");
    auto lines = LogLines("Command-line options");
    ASSERT_FALSE(lines.empty()) << args[0];
    for (const auto& f : c.fields) {
      // Each field is followed by a blank or ends the line.
      std::string withBlank = " " + (f.back() == ' ' ? f : f + " ");
      EXPECT_THAT(lines.back() + " ", HasSubstr(withBlank)) << args[0];
    }
    EXPECT_THAT(lines.back(), HasSubstr("verbose=true"));
  }
  // The status scan: an empty database gives an empty array.
  Outcome status = Run({"--status", "-V"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "[]\n\n");
  EXPECT_EQ(status.err, "");
  for (const auto& f : {"status=true", "exec=false", "local=false"}) {
    EXPECT_THAT(LogLines("Command-line options").back() + " ",
                HasSubstr(std::string(" ") + f + " "));
  }
  // Without "--verbose" the options are not logged.
  size_t before = LogLines("Command-line options").size();
  Run({"--status"});
  EXPECT_EQ(LogLines("Command-line options").size(), before);
}

TEST_F(PluginManagerE2ETest, OneOperationInDispatchOrder) {
  // "--local" keeps the list off the server.
  const std::string table = "Name  Version  Publisher  OsType  Arch  PluginType  \n\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--list", "--exec", "--local"}, table},
      {{"--exec", "--list", "--remove", "--local"}, table},
      {{"--status", "--remove"}, "[]\n\n"},
      {{"--verify", "--status"}, "VerifyPlugin DOWNLOAD_FAIL: "},
      {{"-r", "-e"}, "ExecutePlugin"},
      {{"-r", "-P", "x"}, "RemovePlugin PACKAGE_NOT_FOUND: plugin not exist x\n"},
      {{"-l", "-f", "-S", "-e", "-r", "-L"}, table},
  };
  for (const auto& [args, head] : cases) {
    Outcome o = Run(args);
    EXPECT_THAT(o.out, StartsWith(head)) << args[0];
  }
}

TEST_F(PluginManagerE2ETest, BadTimeOutsAreFrameworkErrorsAndTouchNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--exec", "--fetchTimeout", "abc"},
       "Invalid fetch timeout argument \"abc\": parse integer \"abc\": invalid syntax"},
      {{"--exec", "--fetchTimeout=1.5"},
       "Invalid fetch timeout argument \"1.5\": parse integer \"1.5\": invalid syntax"},
      {{"--exec", "--timeout", "99999999999999999999"},
       "Invalid timeout argument for execution \"99999999999999999999\": parse integer "
       "\"99999999999999999999\": value out of range"},
      {{"--exec", "--timeout", ""},
       "Invalid timeout argument for execution \"\": parse integer \"\": invalid syntax"},
      {{"--verify", "--timeout", "+-1"},
       "Invalid timeout argument for execution \"+-1\": parse integer \"+-1\": invalid syntax"},
  };
  for (const auto& [args, message] : cases) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1) << message;
    EXPECT_EQ(o.out, std::string(kRed) + "ERROR: " + message + "\n" + kReset) << message;
  }
  // Neither the database nor a lock directory was made.
  EXPECT_FALSE(fs::exists(root_ / "plugin" / "installed_plugins.db"));
  EXPECT_FALSE(fs::exists(root_ / "cache" / "plugin-manager"));
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(PluginManagerE2ETest, UnknownLongOptionsAreIgnoredShortOnesRefused) {
  Outcome longer = Run({"--no-such-option", "--version"});
  EXPECT_EQ(longer.status, 0);
  EXPECT_EQ(longer.out, Version() + "\n");
  Outcome shorter = Run({"-x", "--version"});
  EXPECT_EQ(shorter.status, 1);
  EXPECT_EQ(shorter.out, std::string(kRed) + "ERROR: unknown flag -x\n" + kReset);
  Outcome twice = Run({"--status", "--status"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_THAT(twice.out, HasSubstr("--status duplicated"));
}

TEST_F(PluginManagerE2ETest, APluginDirectoryThatCannotBeMadeIsAFrameworkError) {
  std::ofstream(root_ / "plugin") << "a file in its place";
  Outcome o = Run({"--status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, StartsWith(std::string(kRed) + "ERROR: "));
  EXPECT_THAT(o.out, Not(HasSubstr("ShowPluginStatus")));
}

}  // namespace
