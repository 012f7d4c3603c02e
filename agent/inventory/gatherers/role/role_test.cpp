#include "agent/inventory/gatherers/role/role.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/doubles/doubles.h"

namespace morvex::inventory::gatherers::role {
namespace {

namespace fs = std::filesystem;

const char kRoleXml[] = R"(<?xml version="1.0" encoding="utf-8"?>
<ServerManagerConfigurationQuery>
  <Feature DisplayName="Backup" Installed="false" Id="Backup-Features" Default="false">
    <Feature DisplayName="Backup Tools" Installed="true" Id="Backup-Tools"/>
  </Feature>
  <Role DisplayName="Web Server" Installed="true" Id="Web-Server" Default="false">
    <RoleService DisplayName="Common" Installed="true" Id="Web-Common">
      <RoleService DisplayName="Static" Installed="false" Id="Web-Static"/>
    </RoleService>
    <RoleService DisplayName="Health" Installed="not yet" Id="Web-Health"/>
  </Role>
</ServerManagerConfigurationQuery>
)";

std::string Roles(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string("{\"Name\":\"r") + std::to_string(i) +
           "\",\"Installed\":\"True\"}";
  }
  return out + "]";
}

// Answers by what the script holds: "Get-WindowsFeature", "Servermanagercmd" or "OC Manager".
struct ByScript {
  std::map<std::string, std::pair<std::string, bool>> answers;
  std::vector<std::string> asked;
  powershell::Executor Executor() {
    return [this](const std::string&, const std::vector<std::string>& args,
                  std::string& out) -> base::Result<void> {
      for (const auto& [key, answer] : answers) {
        if (args[0].find(key) == std::string::npos) continue;
        asked.push_back(key);
        out = answer.first;
        if (!answer.second) return base::Fail(base::Error("exit status 1"));
        return {};
      }
      return base::Fail(base::Error("unexpected script"));
    };
  }
};

class RoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "role_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/roleInfo.xml";
    SetResultFilePathMaker([this] { return base::Result<std::string>(file_); });
  }
  void TearDown() override {
    SetCommandExecutor(nullptr);
    SetResultFilePathMaker(nullptr);
    SetFileReader(nullptr);
    fs::remove_all(dir_);
  }
  std::string dir_, file_;
};

TEST_F(RoleTest, ServerManagerFile) {
  auto roles = readAllData(kRoleXml);
  ASSERT_TRUE(roles) << roles.error().Message();
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& r : *roles) got.emplace_back(r.Name, r.FeatureType, r.Installed);
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"Web-Server", "Role", "True"},          {"Web-Common", "Role Service", "True"},
      {"Web-Static", "Role Service", "False"}, {"Web-Health", "Role Service", "Not Yet"},
      {"Backup-Features", "Feature", "False"}, {"Backup-Tools", "Feature", "True"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ((*roles)[0].DisplayName, "Web Server");

  EXPECT_FALSE(readAllData("<a><b>"));
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<Feature>";
  EXPECT_FALSE(readAllData("<r>" + deep + "</r>"));
}

TEST_F(RoleTest, ThreeWays) {
  std::ofstream(file_) << kRoleXml;
  struct Case {
    std::string name;
    std::map<std::string, std::pair<std::string, bool>> answers;
    std::size_t want;
    std::string err;  // empty: none
    std::vector<std::string> asked;
  } cases[] = {
      {"feature list", {{"Get-WindowsFeature", {Roles(2), true}}}, 2, "", {"Get-WindowsFeature"}},
      {"server manager",
       {{"Get-WindowsFeature", {"", false}}, {"Servermanagercmd", {"done", true}}},
       6,
       "",
       {"Get-WindowsFeature", "Servermanagercmd"}},
      {"registry",
       {{"Get-WindowsFeature", {"", false}},
        {"Servermanagercmd", {"", false}},
        {"OC Manager", {Roles(1), true}}},
       1,
       "",
       {"Get-WindowsFeature", "Servermanagercmd", "OC Manager"}},
      {"none works",
       {{"Get-WindowsFeature", {"", false}},
        {"Servermanagercmd", {"", false}},
        {"OC Manager", {"oops", false}}},
       0,
       "Command failed with error: oops",
       {"Get-WindowsFeature", "Servermanagercmd", "OC Manager"}},
      {"501 roles",
       {{"Get-WindowsFeature", {Roles(501), true}}},
       0,
       "Role Count Limit Exceeded, got 501",
       {"Get-WindowsFeature"}},
      {"undecodable output",
       {{"Get-WindowsFeature", {"not json", true}},
        {"Servermanagercmd", {"", false}},
        {"OC Manager", {"[]", true}}},
       0,
       "",
       {"Get-WindowsFeature", "Servermanagercmd", "OC Manager"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByScript s;
    s.answers = c.answers;
    SetCommandExecutor(s.Executor());
    Collected got = collectRoleData();
    EXPECT_EQ(got.roles.size(), c.want);
    EXPECT_EQ(got.err ? got.err->Message() : "", c.err);
    EXPECT_EQ(s.asked, c.asked);
  }
  EXPECT_FALSE(fs::exists(file_)) << "read by the server manager way, then removed";

  // A file that does not decode stays.
  std::ofstream(file_) << "<broken";
  ByScript s;
  s.answers = {{"Get-WindowsFeature", {"", false}},
               {"Servermanagercmd", {"", true}},
               {"OC Manager", {"[]", true}}};
  SetCommandExecutor(s.Executor());
  EXPECT_FALSE(collectRoleData().err);
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(RoleTest, NeverStartsPowershellHere) {
  auto tools = doubles::ToolDoubles::Create();
  ASSERT_TRUE(tools);
  (*tools)->SetPowershell();
  T gatherer;
  EXPECT_EQ(gatherer.Name(), "VYQ:WindowsRole");
  RunResult r = gatherer.Run({});
  ASSERT_TRUE(r.err);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_TRUE(r.items[0].Content.items.empty());
  EXPECT_EQ((*tools)->Args("powershell"), "");
}

}  // namespace
}  // namespace morvex::inventory::gatherers::role
