// An open operating-system file with the system's error texts
// ("read /p: bad file descriptor"); shared by both file systems.
#ifndef KELTO_BASE_FILE_POSIX_FILE_H_
#define KELTO_BASE_FILE_POSIX_FILE_H_

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/file/file.h"

namespace kelto::file::internal {

class PosixFile {
 public:
  // open(2) of `path`; fails with "open <path>: <reason>".
  static errors::Result<std::unique_ptr<PosixFile>> Open(
      const std::string& path, int flags, mode_t perm);
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile();
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // A second Close fails with "close <path>: file already closed"; so does
  // every other operation after Close.
  errors::Error Close();
  errors::Result<size_t> Read(char* buf, size_t n);
  errors::Result<size_t> ReadAt(char* buf, size_t n, int64_t off);
  errors::Result<int64_t> Seek(int64_t off, int whence);
  errors::Result<FileInfo> Stat();
  errors::Result<size_t> Write(std::string_view data);
  errors::Error Sync();
  errors::Error Chmod(mode_t mode);
  const std::string& path() const { return path_; }

 private:
  errors::Error Closed(std::string_view op) const;

  std::mutex mu_;  // guards fd_ against a close from another thread
  int fd_;
  std::string path_;
};

FileInfo InfoFromStat(std::string_view path, const struct stat& st);
errors::Result<FileInfo> StatPath(const std::string& path);
// Matches of a shell-style pattern, sorted; none is not an error.
std::vector<std::string> GlobPattern(const std::string& pattern);

}  // namespace kelto::file::internal

#endif  // KELTO_BASE_FILE_POSIX_FILE_H_
