#pragma once

#include <dirent.h>

#include <mutex>
#include <string>

namespace morvex::installer {

// File and directory operations of the installer. Failures are reported by the result
// (and an ERROR line in the log) where the operation has one, else ignored.
class FileUtils {
 public:
  static char separator() { return '/'; }
  // The platform's dirname of a copy of path ("/a/b" gives "/a", "a" gives ".").
  static std::string dirname(const char* path);
  // Something is at path, a dangling symbolic link included (lstat).
  static bool fileExists(const char* path);
  // One mkdir with mode 0755 (less the umask).
  static void mkdir(const char* path);
  // Every missing component of path, mode 0755; an existing one is passed over.
  static void mkpath(const char* path);
  // The whole file, cut at its first NUL byte.
  static bool readFile(const char* path, std::string& output);
  // Creates or empties path and writes content.
  static bool writeFile(const char* path, const std::string& content);
  // Copies source to destination, logging "copy file failed" for each side that fails.
  static void copyFile(const char* source, const char* destination);
  static void removeFile(const char* path);
  static void rmdir(const char* path);
  // Deletes a directory tree; a symbolic link is deleted as a link.
  static void rmdirRecursive(const char* path);
};

// The entries of a directory, "." and ".." included, in the order the system lists them.
// A directory that cannot be opened has none.
class DirIterator {
 public:
  explicit DirIterator(const char* path);
  ~DirIterator();
  DirIterator(const DirIterator&) = delete;
  DirIterator& operator=(const DirIterator&) = delete;

  // Advances to the next entry; false when there is none.
  bool next();
  std::string fileName() const;
  // The directory's path + "/" + the entry's name.
  std::string filePath() const;
  // The entry's type in the listing says "directory" (a link to one is not, nor an entry
  // whose type the file system does not report).
  bool isDir() const;

 private:
  std::string path_;
  DIR* dir_ = nullptr;
  dirent* entry_ = nullptr;
};

// Holds a mutex from construction to destruction. Its run-once flag makes a block written
// as a loop run exactly once with the mutex held:
//   for (MutexLockerHelper lock(&mutex); lock.runOnce(); lock.finishRun()) { ... }
class MutexLockerHelper {
 public:
  explicit MutexLockerHelper(std::mutex* mutex) : mutex_(mutex) { mutex_->lock(); }
  ~MutexLockerHelper() { mutex_->unlock(); }
  MutexLockerHelper(const MutexLockerHelper&) = delete;
  MutexLockerHelper& operator=(const MutexLockerHelper&) = delete;

  bool runOnce() const { return runOnce_; }
  void finishRun() { runOnce_ = false; }

 private:
  std::mutex* mutex_;
  bool runOnce_ = true;
};

// What a whole-file copy achieved, side by side.
struct CopyResult {
  bool sourceOpened = false;
  bool destinationOpened = false;
  bool sourceRead = false;          // read to its end without error
  bool destinationWritten = false;  // every byte written and the file closed without error
  bool Whole() const { return sourceRead && destinationWritten; }
};

// Copies source byte for byte to destination, created (mode 0644 less the umask) or
// emptied. A symbolic link at destination is never followed: the copy then fails.
CopyResult CopyFileBytes(const char* source, const char* destination);

}  // namespace morvex::installer
