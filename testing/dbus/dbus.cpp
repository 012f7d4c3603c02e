#include "testing/dbus/dbus.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace morvex::dbus {
namespace {

constexpr const char* kSystemBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

}  // namespace

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string base = "/tmp";
  const char* tmp = std::getenv("TMPDIR");
  // Socket paths inside the directory must stay well below the 108-byte limit.
  if (tmp != nullptr && tmp[0] == '/' && std::string(tmp).size() < 60) base = tmp;
  std::string pattern = base + "/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Fail(base::Error::FromErrno("mkdtemp " + pattern));
  }
  return std::string(buf.data());
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

base::Result<std::unique_ptr<SystemdBus>> SystemdBus::Start() {
  std::unique_ptr<SystemdBus> bus(new SystemdBus());
  auto dir = MakeTempDir("morvex-dbus-");
  if (!dir) return base::Fail(dir.error());
  bus->dir_ = *dir;
  auto daemon = BusDaemon::Start(bus->dir_);
  if (!daemon) return base::Fail(daemon.error());
  bus->daemon_ = std::move(*daemon);
  if (auto r = bus->fake_.Start(bus->daemon_->Address()); !r) return base::Fail(r.error());
  if (const char* old = std::getenv(kSystemBusVariable)) bus->savedAddress_ = old;
  ::setenv(kSystemBusVariable, bus->daemon_->Address().c_str(), 1);
  bus->addressSet_ = true;
  return bus;
}

SystemdBus::~SystemdBus() {
  fake_.Stop();
  if (addressSet_) {
    if (savedAddress_) {
      ::setenv(kSystemBusVariable, savedAddress_->c_str(), 1);
    } else {
      ::unsetenv(kSystemBusVariable);
    }
  }
  if (daemon_ != nullptr) daemon_->Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

base::Result<void> SystemdBus::Restart() {
  fake_.Stop();
  if (auto r = daemon_->Restart(); !r) return r;
  return fake_.Start(daemon_->Address());
}

}  // namespace morvex::dbus
