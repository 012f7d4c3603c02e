#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process/process.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::process {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = initdoubles::InitDoubles::Create({"id", "useradd", "visudo"});
    ASSERT_TRUE(d) << d.error().Message();
    doubles_ = std::move(*d);
    sudoers_ = doubles_->Dir() + "/sudoers.d/fyx-pellon-user";
    fs::create_directories(fs::path(sudoers_).parent_path());
  }
  // "id" knows the user.
  void Known(const std::string& user, const std::string& uid, const std::string& gid,
             const std::string& all) {
    doubles_->Respond("id", {"-u", user}, uid + "\n");
    doubles_->Respond("id", {"-g", user}, gid + "\n");
    doubles_->Respond("id", {user}, all + "\n");
  }
  std::string ReadSudoers() {
    std::ifstream in(sudoers_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::unique_ptr<initdoubles::InitDoubles> doubles_;
  std::string sudoers_;
};

TEST_F(CredentialsTest, ParsesWhatIdPrints) {
  struct Case {
    std::string all;
    std::vector<gid_t> groups;
    bool ok = true;
  };
  for (const Case& c : {
           Case{"uid=1001(a) gid=1001(a) groups=1001(a),27(sudo)", {1001, 27}},
           Case{"uid=1001(a) gid=1001(a)", {}},
           Case{"groups=5(x)", {}},  // at the very start: not taken
           Case{"uid=1001(a) gid=1001(a) groups=1001(a),4242", {1001, 4242}},
           Case{"uid=1001(a) gid=1001(a) groups=1001(a),x(y)", {}, false},
       }) {
    Known("a", " 1001", "1001 ", c.all);
    auto got = GetUserCredentials("a");
    ASSERT_EQ(got.has_value(), c.ok) << c.all;
    if (!c.ok) continue;
    EXPECT_EQ(got->uid, 1001u);
    EXPECT_EQ(got->gid, 1001u);
    EXPECT_EQ(got->groups, c.groups) << c.all;
  }
  Known("b", "12x", "1", "");
  auto bad = GetUserCredentials("b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parsing \"12x\": invalid syntax");
  doubles_->Respond("id", {"-u", "c"}, "id: 'c': no such user\n", 1);
  auto missing = GetUserCredentials("c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exit status 1");
}

TEST_F(CredentialsTest, TheRealRootUser) {
  doubles_->Remove("id");
  auto root = GetUserCredentials("root");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_FALSE(root->groups.empty());
  EXPECT_EQ(root->groups[0], 0u);
  auto missing = DoesUserExist("process-test-no-such-user");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "encountered an error while checking for process-test-no-such-user: exit status 1");
  EXPECT_TRUE(*DoesUserExist("root"));
}

TEST_F(CredentialsTest, BadNamesAreRefusedBeforeAnyCommand) {
  for (const std::string& name :
       std::vector<std::string>{"", "-u", "a:b", "a/b", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    EXPECT_FALSE(GetUserCredentials(name)) << name;
    EXPECT_FALSE(DoesUserExist(name)) << name;
    EXPECT_FALSE(CreateLocalAdminUser(name, sudoers_)) << name;
  }
  EXPECT_THAT(doubles_->Calls(), IsEmpty());
  // A directory-service name is fine.
  Known("DOMAIN\\user.name@corp", "5", "5", "uid=5 gid=5 groups=5");
  EXPECT_TRUE(GetUserCredentials("DOMAIN\\user.name@corp"));
}

TEST_F(CredentialsTest, IdThatCannotRunMeansNoUser) {
  std::string old = ::getenv("PATH");
  ::setenv("PATH", doubles_->BinDir().c_str(), 1);
  doubles_->Remove("id");
  auto exists = DoesUserExist("root");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_F(CredentialsTest, CreateLocalAdminUser) {
  const std::string user = "fyx-pellon-user";
  // An existing user: nothing created, the sudoers file untouched.
  doubles_->Respond("id", {user}, "uid=5(x) gid=5(x) groups=5(x)\n");
  ASSERT_TRUE(CreateLocalAdminUser(user, sudoers_));
  EXPECT_THAT(doubles_->Calls(), ElementsAre("id " + user));
  EXPECT_FALSE(fs::exists(sudoers_));

  // A new one: created, then the sudoers file written, checked and given 0440.
  doubles_->Respond("id", {user}, "id: no such user\n", 1);
  doubles_->ClearCalls();
  ASSERT_TRUE(CreateLocalAdminUser(user, sudoers_));
  ASSERT_EQ(doubles_->Calls().size(), 3u);
  EXPECT_EQ(doubles_->Calls()[1], "useradd -m " + user + " -s /sbin/nologin");
  EXPECT_THAT(doubles_->Calls()[2],
              ::testing::StartsWith("visudo -cf " + fs::path(sudoers_).parent_path().string() +
                                    "/.fyx-pellon-user.tmp-"));
  EXPECT_EQ(ReadSudoers(), "# User rules for " + user + "\n" + user + " ALL=(ALL) NOPASSWD:ALL\n");
  struct stat st;
  ASSERT_EQ(::stat(sudoers_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);

  // An existing file keeps its content and only gets the mode.
  fs::remove(sudoers_);
  std::ofstream(sudoers_) << "mine\n";
  ::chmod(sudoers_.c_str(), 0600);
  ASSERT_TRUE(CreateLocalAdminUser(user, sudoers_));
  EXPECT_EQ(ReadSudoers(), "mine\n");
  ASSERT_EQ(::stat(sudoers_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);

  // A link there is not followed.
  fs::remove(sudoers_);
  std::string target = doubles_->Dir() + "/target";
  std::ofstream(target) << "target\n";
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, sudoers_);
  ASSERT_TRUE(CreateLocalAdminUser(user, sudoers_));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove(sudoers_);

  // A failed check installs nothing.
  doubles_->ClearCalls();
  auto dir = fs::path(sudoers_).parent_path();
  doubles_->Remove("visudo");
  ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(doubles_->BinDir() + "/visudo", "exit 1"));
  EXPECT_FALSE(CreateLocalAdminUser(user, sudoers_));
  EXPECT_FALSE(fs::exists(sudoers_));
  EXPECT_TRUE(fs::is_empty(dir)) << "the temporary file is removed";

  // A failed useradd stops before the sudoers file.
  doubles_->Respond("useradd", {"-m", user, "-s", "/sbin/nologin"}, "", 9);
  auto failed = CreateLocalAdminUser(user, sudoers_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 9");
  EXPECT_FALSE(fs::exists(sudoers_));
}

}  // namespace
}  // namespace morvex::process
