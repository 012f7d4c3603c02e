// Package file: the "VYQ:File" gatherer. Lists the files its policy's filters choose by
// directory and shell-style name pattern, within a file limit per run and a directory limit
// per recursive filter, and reports their name, size, modification time and directory. It
// only looks at metadata: no file is opened. Depends on base, strictjson and the inventory
// records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/model/content.h"
#include "base/error.h"

namespace morvex::inventory::gatherers::file {

// The most files of one run, over all filters.
inline constexpr std::size_t kFileLimit = 500;
// The most directories one recursive filter enters when its filter names no limit.
inline constexpr int64_t kDefaultDirScanLimit = 5000;

// "File Count Limit Exceeded" and "Directory Scan Limit Exceeded"; recognised by identity.
const base::Error& FileCountLimitError();
const base::Error& DirScanLimitError();

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  RunResult Run(const model::Config& config) override;
};

// One entry of a directory: its name and whether it is a directory itself (a link is not).
struct DirEntry {
  std::string name;
  bool isDir = false;
};

// What the walker hands over for each entry: its path, whether it is a directory, and the
// error met reading it (the directory is then neither counted nor entered). Returning an
// error ends the walk with it.
using WalkFunc = std::function<std::optional<base::Error>(const std::string& path, bool isDir,
                                                          const std::optional<base::Error>& err)>;

// The package's ways of reaching the file system.
struct Ops {
  // True, false ("no such file"), or an error; follows links.
  std::function<base::Result<bool>(const std::string& path)> exists;
  // The entries sorted by name, links not followed.
  std::function<base::Result<std::vector<DirEntry>>(const std::string& dir)> readDir;
  // Walks the tree under root in lexical order, not following links, root first.
  std::function<std::optional<base::Error>(const std::string& root, const WalkFunc& fn)> walk;
  // The matching paths of one filter (see getFiles).
  std::function<std::optional<base::Error>(
      const std::string& path, const std::vector<std::string>& patterns, bool recursive,
      int64_t fileLimit, int64_t dirLimit, std::vector<std::string>& found)>
      listFiles;
  // $NAME and ${NAME} replaced by the variable's value, or nothing when it is unset.
  std::function<std::string(const std::string& path, const std::function<std::optional<std::string>(
                                                         const std::string&)>& lookup)>
      expandPath;
  // The record of one listed path, following links; an error when its status can't be read.
  std::function<base::Result<model::FileData>(const std::string& path)> metadata;
};

// The operations now in use, and their replacement (an unset member keeps the real one).
Ops CurrentOps();
void SetOps(Ops ops);

// $NAME and ${NAME} expansion through lookup; a "$" followed by no name stays.
std::string expand(const std::string& path,
                   const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Whether name matches one of the patterns ("*", "?", bracket sets with "-" ranges and "^"
// negation, "\" escapes); a malformed pattern is logged and skipped.
bool fileMatchesAnyPattern(const std::vector<std::string>& patterns, const std::string& name);

// Appends the matching paths below path to found, also when it returns an error.
std::optional<base::Error> getFiles(const std::string& path,
                                    const std::vector<std::string>& patterns, bool recursive,
                                    int64_t fileLimit, int64_t dirLimit,
                                    std::vector<std::string>& found);

// The records of a collection (none when no path was found, or on a limit) and its error.
struct Collected {
  std::optional<std::vector<model::FileData>> records;
  std::optional<base::Error> err;
};

// The records of the policy's filters.
Collected getAllMeta(const model::Config& config);

// A time in the local zone as 2006-01-02T15:04:05+07:00 ("Z" for a zero offset).
std::string LocalRfc3339(int64_t unixSeconds);

}  // namespace morvex::inventory::gatherers::file
