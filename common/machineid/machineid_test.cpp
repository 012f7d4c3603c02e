#include "common/machineid/machineid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace morvex::machineid {
namespace {

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/machineid.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(MachineIdTest, TakesTheFirstReadableSourceTrimmed) {
  std::string missing = dir_ + "/dbus-machine-id";
  std::string etc = Write("machine-id", "0123abcd\n");
  std::string dmi = Write("product_uuid", "UUID-1\n");
  EXPECT_EQ(machineID({missing, etc, dmi}).value(), "0123abcd");
  EXPECT_EQ(machineID({Write("spaced", " \n id \n\n"), etc}).value(), "id");
  EXPECT_EQ(machineID({Write("empty", ""), etc}).value(), "") << "an empty file is an empty id";
  EXPECT_EQ(machineID({missing, missing + "2", dmi}).value(), "UUID-1");

  auto none = machineID({missing, dir_ + "/last"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("last"), std::string::npos) << none.error().Message();
}

TEST(MachineIdDefaultsTest, ReadsTheSystemsThreeFilesInOrder) {
  EXPECT_EQ(DefaultFiles(), (std::vector<std::string>{"/var/lib/dbus/machine-id", "/etc/machine-id",
                                                      "/sys/class/dmi/id/product_uuid"}));
}

}  // namespace
}  // namespace morvex::machineid
