#include "package_installer/package_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "package_installer/installer_test_support.h"
#include "package_installer/md5.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

TEST(PackageManagerTest, RequestBodyIsWrittenByHand) {
  EXPECT_EQ(PackageManager::GetRequestString("", "", ""),
            R"({"arch": null, "os": "linux", "package_name": null, "package_version": null})");
  EXPECT_EQ(PackageManager::GetRequestString("x", "1.0", "x64"),
            R"({"arch": "x64", "os": "linux", "package_name": "x", "package_version": "1.0"})");
  // Quotes, controls and invalid UTF-8 (replaced, never thrown).
  EXPECT_EQ(PackageManager::GetRequestString("a\"b\\\n\xff", "", ""),
            "{\"arch\": null, \"os\": \"linux\", \"package_name\": \"a\\\"b\\\\\\n\xEF\xBF\xBD\", "
            "\"package_version\": null}");
}

TEST(PackageManagerTest, ReplyIsReadStrictly) {
  struct Case {
    std::string reply;
    std::vector<std::string> packages;  // "id|name|version|publisher|url|md5|arch"
  };
  const std::vector<Case> cases = {
      {R"([{"packageId":"1","name":"n","version":"1.0","publisher":"p","url":"u","md5":"ABcd","arch":"x64","more":1}])",
       {"1|n|1.0|p|u|abcd|x64"}},
      {R"([{"packageId":42,"name":null,"version":["1"],"md5":{}}, 7, "x", {}])",
       {"||||||", "||||||", "||||||", "||||||"}},
      {R"({"packageId":"1"})", {}},
      {"[]", {}},
      {"[{]", {}},
      {"[/* a comment */]", {}},
      {"", {}},
      {"[] []", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : PackageManager::ParseResponseString(c.reply)) {
      got.push_back(p.package_id + "|" + p.display_name + "|" + p.display_version + "|" +
                    p.publisher + "|" + p.url + "|" + p.md5 + "|" + p.arch);
    }
    EXPECT_EQ(got, c.packages) << c.reply;
  }
}

TEST(PackageManagerTest, Md5WantsThirtyTwoHexDigitsOnBothSides) {
  TempDir dir;
  WriteText(dir / "a", "abc");
  const std::string digest = md5("abc");
  EXPECT_TRUE(PackageManager::CheckMd5(dir / "a", digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(PackageManager::CheckMd5(dir / "a", upper));
  EXPECT_FALSE(PackageManager::CheckMd5(dir / "a", digest.substr(1)));
  EXPECT_FALSE(PackageManager::CheckMd5(dir / "a", ""));
  // An unreadable archive's digest is "": an empty md5 must not match it.
  EXPECT_FALSE(PackageManager::CheckMd5(dir / "missing", ""));
}

// A script file in dir, executable.
std::string Script(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir / name;
  WriteText(path, text);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ExecuteCmdTest, PiecesAndTheCut) {
  TempDir dir;
  struct Case {
    std::string print;  // printf's format in the script
    std::size_t size;
    std::string captured;
  };
  const std::string a255(255, 'a');
  const std::vector<Case> cases = {
      {"one\\ntwo\\n", 100, "one\ntwo\n"},
      {"one\\ntwo", 100, "one\ntwo"},
      // A piece that would reach the size is not appended, nor anything after it.
      {"12345\\n12345\\nxx\\n", 12, "12345\n"},
      {"12345\\n12345\\nxx\\n", 13, "12345\n12345\n"},
      // Long lines are pieces of 255 bytes.
      {"%0300d\\n", 300, std::string(255, '0')},
      {"%0300d\\n", 302, std::string(300, '0') + "\n"},
      {"%0300d\\n", 256, std::string(255, '0')},
      {"%0300d\\n", 255, ""},
  };
  for (const auto& c : cases) {
    std::string path = Script(dir, "s.sh", "#!/bin/sh\nprintf '" + c.print + "' 0\n");
    std::string out;
    EXPECT_EQ(PackageManager::ExecuteCmd(path, out, c.size), 0);
    EXPECT_EQ(out, c.captured) << c.print << " " << c.size;
  }
}

TEST(ExecuteCmdTest, StartsScriptsWithoutInterpreterLineAndReportsFailureToStart) {
  TempDir dir;
  std::string out = "untouched";
  EXPECT_EQ(PackageManager::ExecuteCmd(dir / "missing.sh", out, 100), -1);
  EXPECT_EQ(out, "untouched");
  // No interpreter line: /bin/sh runs it. Its exit status does not matter.
  std::string path = Script(dir, "plain.sh", "echo plain \"$0\" \"$#\"\nexit 3\n");
  out.clear();
  EXPECT_EQ(PackageManager::ExecuteCmd(path, out, 1000), 0);
  EXPECT_EQ(out, "plain " + path + " 0\n");
  // The path is not shell text.
  std::string odd = Script(dir, "a;b $(x).sh", "#!/bin/sh\necho odd\n");
  out.clear();
  EXPECT_EQ(PackageManager::ExecuteCmd(odd, out, 1000), 0);
  EXPECT_EQ(out, "odd\n");
}

// A chatty script is read to its end: it is never cut off by a closed pipe.
TEST(ExecuteCmdTest, OutputPastTheCutIsReadAndDropped) {
  TempDir dir;
  std::string path = Script(dir, "chatty.sh",
                            "#!/bin/sh\necho Installation success\n"
                            "head -c 1048576 /dev/zero | tr '\\0' 'x'\n"
                            "echo done > \"" +
                                (dir / "witness") + "\"\n");
  std::string out;
  EXPECT_EQ(PackageManager::ExecuteCmd(path, out, PackageManager::kOutputBufferSize), 0);
  EXPECT_TRUE(out.starts_with("Installation success\n"));
  EXPECT_LT(out.size(), PackageManager::kOutputBufferSize);
  EXPECT_EQ(ReadText(dir / "witness"), "done\n");
}

// Something the script leaves running on its output does not hold the installer.
TEST(ExecuteCmdTest, ReturnsWhenTheScriptEndsThoughASleeperHoldsItsOutput) {
  TempDir dir;
  std::string path = Script(
      dir, "sleeper.sh",
      "#!/bin/sh\nsleep 120 &\necho $! > \"" + (dir / "pid") + "\"\necho Installation success\n");
  std::string out;
  EXPECT_EQ(PackageManager::ExecuteCmd(path, out, PackageManager::kOutputBufferSize), 0);
  EXPECT_EQ(out, "Installation success\n");
  pid_t sleeper = std::stoi(ReadText(dir / "pid"));
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the sleeper should still run";
  ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace morvex::installer
