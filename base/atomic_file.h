// The one way the programs replace a file: the new content goes to a temporary file beside
// the target, which is synced, given its mode and renamed over the target, so a crash
// leaves either the old file or the new one, never a part. Depends on nothing but base.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::base {

// The mode and, when set, the owner the new file gets.
struct FileMode {
  mode_t mode = 0600;
  struct Owner {
    uid_t uid;
    gid_t gid;
  };
  std::optional<Owner> owner;
};

// The mode and owner of the file now at path, for a replace that keeps them: with
// followLinks the file a symbolic link names counts, of any type; without it only a regular
// file at path itself counts. Anything else (nothing there included) gives modeIfNew and no
// owner.
FileMode ModeOfExisting(const std::string& path, mode_t modeIfNew, bool followLinks);

// The mode a newly created file gets: 0666 less the process's file-creation mask (read
// without changing it), 0600 when the mask cannot be read.
mode_t CreationMode();

// A new content for one target path, written into a temporary file beside it (created
// exclusively, not through a symbolic link, owner-only). Destroyed before Commit, the
// temporary file is removed and the target is untouched.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // The temporary file's descriptor, for writers that stream into it.
  int Fd() const { return fd_.Get(); }
  const std::string& Target() const { return target_; }

  Result<void> Write(std::string_view data);
  // Empties the temporary file, to start the content anew.
  Result<void> Restart();
  // Gives the file its owner (best effort: that needs privileges) and mode, syncs it,
  // renames it over the target and syncs the directory. On failure the temporary file is
  // removed.
  Result<void> Commit(const FileMode& mode);
  // The same, but the file only takes the target's name when nothing is there yet (it is
  // linked, not renamed): an existing entry of any kind, a dangling link included, fails
  // with EEXIST and stays as it is.
  Result<void> CommitNew(const FileMode& mode);

 private:
  AtomicFile(std::string target, std::string temp, UniqueFd fd);
  Result<void> Abandon(Error err);
  Result<void> Commit(const FileMode& mode, bool replace);

  std::string target_;
  std::string temp_;  // empty once renamed or removed
  UniqueFd fd_;
};

// Replaces path by a file holding data, as AtomicFile does.
Result<void> ReplaceFile(const std::string& path, std::string_view data, const FileMode& mode);

}  // namespace morvex::base
