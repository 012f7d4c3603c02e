// The three service variants and what they share.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/service.h"
#include "service/template.h"

namespace morvex::service {

// Run, Logger, SystemLogger, String and Platform, the same for every variant.
class serviceBase : public Service {
 public:
  serviceBase(Interface& i, std::string platform, const Config& c)
      : i_(i), platform_(std::move(platform)), config_(c) {}

  base::Result<std::shared_ptr<service::Logger>> Logger(base::Chan<base::Error>* errs) override;
  std::string Platform() const override { return platform_; }
  base::Result<void> Run() override;
  std::string String() const override;
  base::Result<std::shared_ptr<service::Logger>> SystemLogger(
      base::Chan<base::Error>* errs) override;

 protected:
  Interface& i_;
  std::string platform_;
  const Config& config_;
};

// The Config's fields as a template data record.
TemplateData ConfigData(const Config& c);

// Renders `text` (a built-in or custom template) over `data`.
base::Result<std::string> Render(std::string_view text, const TemplateData& data);

bool PathExists(const std::string& path);

class systemd final : public serviceBase {
 public:
  using serviceBase::serviceBase;
  base::Result<void> Install() override;
  base::Result<void> Restart() override;
  base::Result<void> Start() override;
  base::Result<service::Status> Status() override;
  base::Result<void> Stop() override;
  base::Result<void> Uninstall() override;

  base::Result<std::string> configPath() const;
  bool hasOutputFileSupport() const;
  // The unit file's text for this Config.
  base::Result<std::string> Render() const;

 private:
  std::string unitName() const { return config_.Name + ".service"; }
};

class sysv final : public serviceBase {
 public:
  using serviceBase::serviceBase;
  base::Result<void> Install() override;
  base::Result<void> Restart() override;
  base::Result<void> Start() override;
  base::Result<service::Status> Status() override;
  base::Result<void> Stop() override;
  base::Result<void> Uninstall() override;

  std::string configPath() const { return "/etc/init.d/" + config_.Name; }
  // The init script's text for this Config.
  base::Result<std::string> Render() const;
};

class upstart final : public serviceBase {
 public:
  upstart(Interface& i, std::string platform, const Config& c, std::string initctl)
      : serviceBase(i, std::move(platform), c), initctl_(std::move(initctl)) {}
  base::Result<void> Install() override;
  base::Result<void> Restart() override;
  base::Result<void> Start() override;
  base::Result<service::Status> Status() override;
  base::Result<void> Stop() override;
  base::Result<void> Uninstall() override;

  std::string configPath() const { return "/etc/init/" + config_.Name + ".conf"; }
  bool hasKillStanza() const;
  bool hasSetUIDStanza() const;
  // The job file's text for this Config.
  base::Result<std::string> Render() const;

 private:
  std::string initctl_;  // asked for the upstart version, by full path
};

// The upstart version reported by `initctl` --version, or nothing.
std::optional<std::array<int, 3>> getUpstartVersion(const std::string& initctl);

// The built-in templates.
std::string_view systemdScript();
std::string_view sysvScript();
std::string_view upstartScript();

}  // namespace morvex::service
