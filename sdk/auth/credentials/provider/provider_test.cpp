#include "sdk/auth/credentials/provider/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/doubles/scoped_env.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::sdk::provider {
namespace {

namespace fs = std::filesystem;
using doubles::ScopedEnv;

template <typename T>
const T* As(const base::Result<std::shared_ptr<credentials::Credential>>& r) {
  return r && *r ? dynamic_cast<const T*>(r->get()) : nullptr;
}

TEST(EnvProviderTest, EnvironmentStates) {
  struct Case {
    const char* id;
    const char* secret;
    bool provided;
    bool error;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false}, {"id", nullptr, false, false},
      {nullptr, "sec", false, false},   {"id", "sec", true, false},
      {"", "sec", false, true},         {"id", "", false, true},
  };
  for (const auto& c : cases) {
    ScopedEnv id("TANQUIL_CLOUD_ACCESS_KEY_ID", c.id);
    ScopedEnv secret("TANQUIL_CLOUD_ACCESS_KEY_SECRET", c.secret);
    auto r = EnvProvider().Resolve();
    ASSERT_EQ(!r, c.error) << (c.id ? c.id : "-") << (c.secret ? c.secret : "-");
    if (c.error) {
      EXPECT_EQ(r.error().Message(),
                "Environmental variable (TANQUILCLOUD_ACCESS_KEY_ID or "
                "TANQUILCLOUD_ACCESS_KEY_SECRET) is empty");
      continue;
    }
    EXPECT_EQ(*r != nullptr, c.provided);
    if (c.provided) {
      auto* ak = As<credentials::AccessKeyCredential>(r);
      ASSERT_NE(ak, nullptr);
      EXPECT_EQ(ak->AccessKeyId, "id");
      EXPECT_EQ(ak->AccessKeySecret, "sec");
    }
  }
}

class ProfileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/provider_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ + "/.tanquilcloud");
  }
  void TearDown() override { fs::remove_all(home_); }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string Credentials() const { return home_ + "/.tanquilcloud/credentials"; }

  std::string home_;
  ScopedEnv noFile_{"TANQUIL_CLOUD_CREDENTIALS_FILE", nullptr};
  ScopedEnv noId_{"TANQUIL_CLOUD_ACCESS_KEY_ID", nullptr};
  ScopedEnv noRole_{"TANQUIL_CLOUD_FYX_METADATA", nullptr};
};

TEST_F(ProfileProviderTest, ProfilesOfEachType) {
  ScopedEnv home("HOME", home_);
  Write(home_ + "/key.pem",
        "-----BEGIN PRIVATE KEY-----\r\nMIIB\nAAAA\n-----END PRIVATE KEY-----\n");
  Write(Credentials(),
        "# comment\n; another\n[default]\ntype = access_key\n"
        "access_key_id = AK\naccess_key_secret = SK\n\n"
        "[role]\ntype=fyx_quib_role\nrole_name=EcsRole\n"
        "[arn]\ntype = quib_role_arn\naccess_key_id = a\naccess_key_secret = b\n"
        "role_arn = acs:r\nrole_session_name = s\n"
        "[pair]\ntype = rsa_key_pair\npublic_key_id = pub\nprivate_key_file = " +
            home_ + "/key.pem\n");
  auto ak = ProfileProvider().Resolve();
  ASSERT_NE(As<credentials::AccessKeyCredential>(ak), nullptr);
  EXPECT_EQ(As<credentials::AccessKeyCredential>(ak)->AccessKeySecret, "SK");
  auto role = ProfileProvider("role").Resolve();
  ASSERT_NE(As<credentials::FyxQuibRoleCredential>(role), nullptr);
  EXPECT_EQ(As<credentials::FyxQuibRoleCredential>(role)->RoleName, "EcsRole");
  auto arn = ProfileProvider("arn").Resolve();
  auto* a = As<credentials::QuibRoleArnCredential>(arn);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->RoleArn, "acs:r");
  EXPECT_EQ(a->RoleSessionName, "s");
  EXPECT_EQ(a->RoleSessionExpiration, 3600);
  EXPECT_TRUE(a->Policy.empty() && a->StsRegion.empty());
  auto pair = ProfileProvider("pair").Resolve();
  auto* p = As<credentials::RsaKeyPairCredential>(pair);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PrivateKey, "MIIB\nAAAA\n");
  EXPECT_EQ(p->PublicKeyId, "pub");
  EXPECT_EQ(p->SessionExpiration, 3600);
}

TEST_F(ProfileProviderTest, ErrorTexts) {
  ScopedEnv home("HOME", home_);
  struct Case {
    std::string file;
    std::string profile;
    std::string error;
  };
  const Case cases[] = {
      {"[default]\ntype = access_key\naccess_key_id = AK\naccess_key_secret =\n", "default",
       "ERROR: Value can't be empty"},
      {"[default]\ntype = quib_role_arn\naccess_key_id = a\naccess_key_secret = b\nrole_arn = r\n",
       "default", "ERROR: Failed to get value"},
      {"[default]\ntype = rsa_key_pair\npublic_key_id = p\nprivate_key_file = /nonexistent\n",
       "default", "ERROR: Can not get private_key"},
      {"[default]\ntype = other\n", "default", "ERROR: Failed to get credential"},
      {"[default]\nname = x\n", "default", "ERROR: Can not find credential type"},
      {"[default]\ntype = access_key\n", "other", "ERROR: Can not load section"},
      {"[default\n", "default", "ERROR: Can not open file"},
      {"just words\n", "default", "ERROR: Can not open file"},
  };
  for (const auto& c : cases) {
    Write(Credentials(), c.file);
    auto r = ProfileProvider(c.profile).Resolve();
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  {
    ScopedEnv empty("TANQUIL_CLOUD_CREDENTIALS_FILE", "");
    EXPECT_EQ(ProfileProvider().Resolve().error().Message(),
              "Environment variable 'TANQUIL_CLOUD_CREDENTIALS_FILE' cannot be empty");
  }
  {
    // A named file is not looked up in advance: a missing one fails to open.
    ScopedEnv missing("TANQUIL_CLOUD_CREDENTIALS_FILE", home_ + "/missing");
    EXPECT_EQ(ProfileProvider().Resolve().error().Message().rfind("ERROR: Can not open file", 0),
              0u);
  }
  fs::remove(Credentials());
  auto none = ProfileProvider().Resolve();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  // A FIFO at the path is refused at once instead of holding the reader.
  ASSERT_EQ(::mkfifo(Credentials().c_str(), 0600), 0);
  auto fifo = ProfileProvider().Resolve();
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Message().find("not a regular file"), std::string::npos);
}

TEST_F(ProfileProviderTest, DefaultChainOrder) {
  {
    // No access-key variables, no HOME: the profile provider fails and the chain stops.
    ScopedEnv home("HOME", nullptr);
    ScopedEnv role("TANQUIL_CLOUD_FYX_METADATA", "EcsRole");
    EXPECT_EQ(DefaultChain()->Resolve().error().Message(),
              "The default credential file path is invalid");
  }
  {
    ScopedEnv home("HOME", home_);
    Write(Credentials(), "[default]\ntype = fyx_quib_role\nrole_name = FromFile\n");
    auto r = DefaultChain()->Resolve();
    ASSERT_NE(As<credentials::FyxQuibRoleCredential>(r), nullptr);
    ScopedEnv emptyId("TANQUIL_CLOUD_ACCESS_KEY_ID", "");
    ScopedEnv secret("TANQUIL_CLOUD_ACCESS_KEY_SECRET", "s");
    EXPECT_FALSE(DefaultChain()->Resolve());
  }
  EXPECT_EQ(ProviderChain({}).Resolve().error().Message(), "No credential found");
}

TEST(InstanceProviderTest, MetadataAnswers) {
  metadata::FakeMetadataService md;
  md.ExportAddress();
  const std::string path = metadata::RoleCredentialsPath("EcsRole");
  {
    ScopedEnv unset("TANQUIL_CLOUD_FYX_METADATA", nullptr);
    auto r = InstanceCredentialsProvider().Resolve();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
  }
  {
    ScopedEnv empty("TANQUIL_CLOUD_FYX_METADATA", "");
    EXPECT_EQ(InstanceCredentialsProvider().Resolve().error().Message(),
              "Environmental variable 'TANQUIL_CLOUD_FYX_METADATA' are empty");
  }
  ScopedEnv role("TANQUIL_CLOUD_FYX_METADATA", "EcsRole");
  md.SetBody(path,
             metadata::RoleCredentialsBody("id", "sec", "tok", "2030-01-01T00:00:00Z", "Any"));
  auto r = InstanceCredentialsProvider().Resolve();
  auto* sts = As<credentials::StsTokenCredential>(r);
  ASSERT_NE(sts, nullptr) << (r ? "" : r.error().Message());
  EXPECT_EQ(sts->AccessKeyId, "id");
  EXPECT_EQ(sts->AccessKeySecret, "sec");
  EXPECT_EQ(sts->AccessKeyStsToken, "tok");

  const std::pair<metadata::Reply, std::string> failures[] = {
      {{404, ""}, "The role was not found in the instance"},
      {{500, "oops"}, "Received 500 when getting security credentials for EcsRole"},
      {{200, R"({"AccessKeyId":"i","AccessKeySecret":"s"})"}, "SecurityToken not in map"},
      {{200, R"({"AccessKeyId":1,"AccessKeySecret":"s","SecurityToken":"t"})"},
       "AccessKeyId is not a string in map"},
  };
  for (const auto& [reply, error] : failures) {
    md.Set(path, reply);
    auto f = InstanceCredentialsProvider().Resolve();
    ASSERT_FALSE(f) << error;
    EXPECT_EQ(f.error().Message(), error);
  }
  md.Set(path, {200, "{", std::chrono::milliseconds(0)});
  EXPECT_FALSE(InstanceCredentialsProvider().Resolve());
  // The GET has 1 s in all.
  md.Set(path, {200, "{}", std::chrono::seconds(30)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(InstanceCredentialsProvider().Resolve());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  md.ReleaseDelays();

  std::string asked;
  SetHookGet([&](const std::string& url) {
    asked = url;
    return HookGetResult{200, R"({"AccessKeyId":"h","AccessKeySecret":"s","SecurityToken":"t"})",
                         std::nullopt};
  });
  auto hooked = InstanceCredentialsProvider().Resolve();
  SetHookGet(nullptr);
  ASSERT_NE(As<credentials::StsTokenCredential>(hooked), nullptr);
  EXPECT_EQ(asked, md.URL(path));
}

}  // namespace
}  // namespace morvex::sdk::provider
