// Internals of package flagging, shared by its sources and its tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/atomicutil.h"
#include "common/flagging/flagging.h"

namespace morvex::flagging {

// A table of items: name to value.
using agentConfig = std::map<std::string, std::unique_ptr<Value>>;

// A copy of every item of a table.
agentConfig CopyConfig(const agentConfig& table);
// The built-in defaults (all nine items), built once.
const agentConfig& defaultConfig();

// A fresh table from all sources.
agentConfig loadAllConfig(const log::FieldLogger& logger);
// The items of the chosen files, and of the legacy markers of the chosen directories for
// items neither file sets.
agentConfig loadConfigFile(const log::FieldLogger& logger, bool currentVersion, bool crossVersion);
// The items of one text in file format.
agentConfig parseConfigContent(std::string_view content);
// Reads and parses the file at path (links followed); a read error is returned, and so is a
// file that is not a regular file (a FIFO, a device) or is longer than 64 KiB.
base::Result<agentConfig> parseConfigFile(const std::string& path);
// Writes the table into "morvex-pellon.conf" of the chosen directory.
base::Result<void> dumpConfigFile(const log::FieldLogger& logger, const agentConfig& table,
                                  bool crossVersion);
// The file text of a table: "name=value" lines joined with "\n", no final newline.
std::string FormatConfigContent(const agentConfig& table);

// The marker test: flagName is for the log lines, fileName the marker's name.
base::Result<bool> detectFlagSet(const std::string& flagName, const std::string& fileName,
                                 base::AtomicBoolean& flag);

// Test seams: the cold-start object's name (empty restores the real one) and forgetting the
// remembered answer (a new agent process); switching both marker flags off again.
void SetColdstartFlagNameForTest(const std::string& name);
void ResetColdstartForTest();
void ResetMarkerFlagsForTest();

}  // namespace morvex::flagging
