// Package application: the "VYQ:Application" gatherer. Lists the installed packages from
// dpkg-query, else rpm, and adds the snaps when snapd is among them; each package manager
// prints its records into a JSON template of marked fields. Depends on base, executil,
// jsonutil, strictjson and the inventory records.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/model/content.h"
#include "base/error.h"

namespace morvex::inventory::gatherers::application {

inline constexpr std::string_view kDpkgCmd = "dpkg-query";
inline constexpr std::string_view kRpmCmd = "rpm";
inline constexpr std::string_view kSnapCmd = "snap";
inline constexpr std::string_view kSnapPkgName = "snapd";

// The most records of the content.
inline constexpr std::size_t kMaxApplications = 1000;
// How long one package manager may run; beyond it its process group is killed and the run
// counts as failed.
inline constexpr std::chrono::seconds kCommandTimeLimit{300};
// The most bytes of one package manager's output that are kept; a longer output does not
// decode and counts as failed.
inline constexpr std::size_t kMaxOutputBytes = 64u << 20;

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  // Never returns an error: with no package manager the content is null.
  RunResult Run(const model::Config& config) override;
};

// Runs a command with its arguments and captures its standard output into out.
using Executor = std::function<base::Result<void>(
    const std::string& name, const std::vector<std::string>& args, std::string& out)>;

// The command executor; an empty one puts the real one back.
void SetCommandExecutor(Executor executor);
// The real executor's time limit (kCommandTimeLimit until changed).
void SetCommandTimeLimitForTest(std::chrono::milliseconds limit);

// The query formats: dpkg-query's "-f=..." argument and rpm's "--queryformat" value.
// Fail only when the package's marker pair can't be made.
base::Result<std::string> dpkgQueryFormat();
base::Result<std::string> rpmQueryFormat();

// The records of snap list's output as template text (without the enclosing brackets).
std::string parseSnapOutput(std::string_view output);

// Decodes a run of template records, each ending in a comma (the last comma may be
// missing), into records, post-processed.
base::Result<std::vector<model::ApplicationData>> convertToApplicationData(std::string_view text);

// The records of this machine's package managers; none when no package manager works,
// an empty list beyond kMaxApplications.
std::optional<std::vector<model::ApplicationData>> collectPlatformDependentApplicationData();

}  // namespace morvex::inventory::gatherers::application
