#include "package_installer/file_utils.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "package_installer/log.h"

namespace morvex::installer {

constexpr mode_t kDirMode = 0755;

std::string FileUtils::dirname(const char* path) {
  std::string copy = path;
  return ::dirname(copy.data());
}

bool FileUtils::fileExists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

void FileUtils::mkdir(const char* path) { (void)::mkdir(path, kDirMode); }

void FileUtils::mkpath(const char* path) {
  std::string made;
  for (const char* segment = path;;) {
    const char* slash = std::strchr(segment, separator());
    made.append(segment, slash != nullptr ? slash : segment + std::strlen(segment));
    if (!made.empty() && !fileExists(made.c_str())) mkdir(made.c_str());
    if (slash == nullptr) return;
    made += separator();
    segment = slash + 1;
  }
}

bool FileUtils::readFile(const char* path, std::string& output) {
  Log::Info(std::string("Read file :") + path);
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    Log::Error(std::string("File open error!"));
    return false;
  }
  long length = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  if (length < 0) {
    std::fclose(file);
    return false;
  }
  std::rewind(file);
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
  (void)std::fread(buffer.data(), 1, static_cast<std::size_t>(length), file);
  std::fclose(file);
  output = buffer.data();
  return true;
}

bool FileUtils::writeFile(const char* path, const std::string& content) {
  Log::Info(std::string("Write file :") + path);
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) {
    Log::Error(std::string("File open error!"));
    return false;
  }
  (void)std::fwrite(content.data(), 1, content.size(), file);
  std::fflush(file);
  std::fclose(file);
  return true;
}

void FileUtils::copyFile(const char* source, const char* destination) {
  CopyResult result = CopyFileBytes(source, destination);
  const std::string failed = "copy file failed";
  if (!result.sourceOpened) Log::Error(failed);
  if (!result.destinationOpened) Log::Error(failed);
  if (!result.sourceOpened || !result.destinationOpened) return;
  if (!result.sourceRead) Log::Error(failed);
  if (!result.destinationWritten) Log::Error(failed);
}

void FileUtils::removeFile(const char* path) { (void)::unlink(path); }

void FileUtils::rmdir(const char* path) { (void)::rmdir(path); }

void FileUtils::rmdirRecursive(const char* path) {
  {
    DirIterator entry(path);
    while (entry.next()) {
      std::string name = entry.fileName();
      if (name == "." || name == "..") continue;
      std::string child = entry.filePath();
      if (entry.isDir()) {
        rmdirRecursive(child.c_str());
      } else {
        removeFile(child.c_str());
      }
    }
  }
  rmdir(path);
}

DirIterator::DirIterator(const char* path) : path_(path), dir_(::opendir(path)) {}

DirIterator::~DirIterator() {
  if (dir_ != nullptr) ::closedir(dir_);
}

bool DirIterator::next() {
  if (dir_ == nullptr) return false;
  entry_ = ::readdir(dir_);
  return entry_ != nullptr;
}

std::string DirIterator::fileName() const { return entry_ != nullptr ? entry_->d_name : ""; }

std::string DirIterator::filePath() const { return path_ + FileUtils::separator() + fileName(); }

bool DirIterator::isDir() const { return entry_ != nullptr && entry_->d_type == DT_DIR; }

CopyResult CopyFileBytes(const char* source, const char* destination) {
  CopyResult result;
  base::UniqueFd in(::open(source, O_RDONLY | O_CLOEXEC));
  base::UniqueFd out(
      ::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  result.sourceOpened = in.Valid();
  result.destinationOpened = out.Valid();
  if (!in || !out) return result;
  result.sourceRead = true;
  bool written = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result.sourceRead = false;
    if (n <= 0) break;
    if (!base::WriteAll(out.Get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      written = false;
      break;
    }
  }
  result.destinationWritten = ::close(out.Release()) == 0 && written;
  return result;
}

}  // namespace morvex::installer
