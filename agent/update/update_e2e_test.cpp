// The start-up update check end to end (testing/agentrun): the real morvex-service finds a
// new version on offer and hands it to an updater double in its own directory. Needs root;
// skips itself elsewhere.
#include <elf.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "common/update/test_support.h"
#include "common/util/core/util.h"
#include "testing/agentrun/agentrun.h"
#include "testing/zip/zip_builder.h"

namespace morvex::update {
namespace {

namespace fs = std::filesystem;
using agentrun::ReadAll;

constexpr const char* kNewVersion = "1.0.0.1";
constexpr const char* kPackagePath = "/pkg/1.0.0.1_linux.zip";
const std::string kScript = "#!/bin/sh\nexit 0\n";

class UpdateE2ETest : public agentrun::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    // The double records its arguments.
    const fs::path updator = D() / "morvex_pellon_update";
    std::ofstream(updator) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << Args().string()
                           << "\nexit 0\n";
    fs::permissions(updator, fs::perms(0755));
  }
  fs::path P() const { return root_ / "P"; }
  fs::path Args() const { return root_ / "updator-args"; }
  std::string NewScript() const { return (P() / kNewVersion / "update_install").string(); }
  void Offer(const std::string& md5) {
    server_->SetReply("POST", "/tarsk/api/v1/update/update_check",
                      server::Reply(200, nlohmann::json({{"flag", 0},
                                                         {"instanceId", "i-1"},
                                                         {"need_update", 1},
                                                         {"next_interval", 1800},
                                                         {"update_info",
                                                          {{"file_name", "f.zip"},
                                                           {"md5", md5},
                                                           {"url", server_->URL(kPackagePath)}}}})
                                             .dump()));
  }
  void HandedOverThenStarted() {
    auto agent = StartAgent();
    ASSERT_TRUE(WaitForLog("Started successfully")) << Log();
    EXPECT_EQ(ReadAll(Args()), "--local_install\n" + NewScript() + "\n") << Log();
    EXPECT_EQ(server_->RequestsTo("/tarsk/api/v1/update/update_check").size(), 1u);
    for (const auto& e : Events()) EXPECT_NE(e.value("eventId", ""), "agent.update.failed") << e;
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
};

TEST_F(UpdateE2ETest, DownloadedVersionIsHandedToTheUpdator) {
  // A 32-bit x86 agent runs on every x86 host.
  const std::string zip =
      testing_zip::MakeZip({{"1.0.0.1/", "", 040755},
                            {"1.0.0.1/morvex-service",
                             testsupport::ElfHeader(ELFCLASS32, ELFOSABI_SYSV, EM_386), 0100755},
                            {"1.0.0.1/update_install", kScript, 0100755}});
  server_->SetReply("GET", kPackagePath, server::Reply(200, zip));
  Offer(util::ComputeStrMd5(zip));
  HandedOverThenStarted();
  EXPECT_EQ(server_->RequestsTo(kPackagePath).size(), 1u);
  EXPECT_FALSE(fs::exists(P() / "version")) << "written only for a version found unpacked";
  for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
    EXPECT_NE(entry.path().filename().string().rfind("morvex_pellon_update.", 0), 0u)
        << "the package's directory is removed: " << entry.path();
  }
}

TEST_F(UpdateE2ETest, UnpackedVersionIsHandedOverWithoutADownload) {
  fs::create_directories(P() / kNewVersion / "config");
  std::ofstream(NewScript()) << kScript;
  std::ofstream(P() / kNewVersion / "config" / "hash_file")
      << base::Base64Encode(
             nlohmann::json({{"update_install", util::ComputeStrMd5(kScript)}}).dump())
      << "\n";
  Offer(util::ComputeStrMd5("not downloaded"));
  HandedOverThenStarted();
  EXPECT_TRUE(server_->RequestsTo(kPackagePath).empty());
  EXPECT_EQ(ReadAll(P() / "version"), kNewVersion);
}

}  // namespace
}  // namespace morvex::update
