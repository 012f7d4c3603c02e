// Package flagging: the agent family's configuration items (typed values with built-in
// defaults, overridden by the metadata service, legacy marker files and the two
// "morvex-pellon.conf" files), their run-time changes and change callbacks, the cold-start
// flag and the two marker flags of the task engine. Depends on base, common packages
// (pathutil, httpbase, settings), common/log, common/ramflag and common/util/fileutil; nothing
// of the agent's other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/flagging/value.h"
#include "common/log/log.h"

namespace morvex::flagging {

// Item names.
inline constexpr const char* kUpdatorBootstrapUpdate = "updator.bootstrapUpdate";
inline constexpr const char* kUpdatorUpdate = "updator.update";
inline constexpr const char* kTaskConcurrencyHardLimit = "task.concurrencyHardLimit";
inline constexpr const char* kTaskKeepScriptFile = "task.keepScriptFile";
inline constexpr const char* kResourceCpuLimit = "resource.cpuLimit";
inline constexpr const char* kResourceMemLimit = "resource.memLimit";
inline constexpr const char* kResourceOverloadLimit = "resource.overloadLimit";
inline constexpr const char* kApiserverTryPreset = "apiserver.tryPreset";
inline constexpr const char* kPellonDaemonActive = "pellonDaemon.active";

// The file name of both configuration files.
inline constexpr const char* kConfigFileName = "morvex-pellon.conf";
// The metadata service path of the provisioned configuration.
inline constexpr const char* kMetadataConfigPath =
    "/latest/global-config/morvex-pellon-agent-provision";

// "unknown config name".
const base::Error& ErrUnknownConfigName();

// Called with the item's plain value when it is applied, changed or reloaded. It runs while
// the configuration locks are held, so it must not read or change configuration items.
using Callback = std::function<void(const log::FieldLogger&, PlainValue)>;

// Loads every source into a new runtime table and forgets all callbacks. Each program calls
// it once at start; the getters read the defaults until then.
void InitConfig(const log::FieldLogger& logger);

bool GetUpdatorBootstrapUpdate();
bool GetUpdatorUpdate();
int64_t GetTaskConcurrencyHardlimit();
bool GetTaskKeepScriptFile();
double GetResourceCpuLimit();
int64_t GetResourceMemLimit();
int64_t GetResourceOverloadLimit();
bool GetApiserverTryPreset();

// Registers each callback under its item and calls it at once with the current value; a
// name that is not an item is logged as a warning. Never fails.
base::Result<void> RegisterCallbackAndApply(const log::FieldLogger& logger,
                                            const std::map<std::string, Callback>& callbacks);

// pairs holds name, value, name, value, ... Every pair is checked before any is applied;
// the callbacks of the changed items then run in list order.
base::Result<void> UpdateConfigRuntime(const log::FieldLogger& logger,
                                       const std::vector<std::string>& pairs);

// Writes the pairs into the shared file (crossVersion) or this version's file, keeping the
// file's other items and folding in that directory's legacy markers. The runtime table is
// not touched.
base::Result<void> UpdateConfigFile(const log::FieldLogger& logger,
                                    const std::vector<std::string>& pairs, bool crossVersion);

// Loads every source again, makes it the runtime table and calls every callback.
void ReloadConfig(const log::FieldLogger& logger);

// Every item's text form, from the runtime table (runtime) or a fresh load of all sources.
std::map<std::string, std::string> GetAllConf(const log::FieldLogger& logger, bool runtime);

// Whether this is the first agent process since the machine booted, from the shared-memory
// object "morvex-pellon-agent-coldstarted"; the first successful answer is kept.
base::Result<bool> IsColdstart();

// Read the marker files "disable_normalize_crlf" and "disable_taskoutput_ringbuffer" in the
// shared, then this version's, "config" directory; a marker found switches its flag on.
base::Result<bool> DetectNormalizingCRLFDisabled();
base::Result<bool> DetectTaskOutputRingbufferDisabled();
bool IsNormalizingCRLFDisabled();
bool IsTaskOutputRingbufferDisabled();

}  // namespace morvex::flagging
