/*
 * Wraps a POSIX descriptor so that failures come back as errors naming the operation and the path.
 * Open creates the object; each later operation takes mu_, checks that fd_ is still open and makes
 * its system call under the lock. Close sets fd_ to -1, which turns later calls into "file already
 * closed" errors. The free functions at the end need no open file.
 */
#include "base/file/posix_file.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/os_error.h"
#include "base/file/write_file.h"

namespace kelto::file::internal {

errors::Result<std::unique_ptr<PosixFile>> PosixFile::Open(
    const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::OsError("open", path, errno);
  return std::make_unique<PosixFile>(fd, path);
}

// Takes no lock, so no other thread may still use the object. An error from this close is lost;
// call Close to see it.
PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error PosixFile::Closed(std::string_view op) const {
  return errors::Error(std::make_shared<errors::PathError>(
      std::string(op), path_, errors::New("file already closed")));
}

errors::Error PosixFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("close");
  // fd_ is given up even when close fails: Linux frees the number regardless, and closing it again
  // could hit a file another thread has just opened. An interrupted close counts as done for the
  // same reason.
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return errors::OsError("close", path_, errno);
  return errors::OK();
}

errors::Result<size_t> PosixFile::Read(char* buf, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("read");
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    // May be fewer bytes than asked for; 0 for a non-empty buffer means the end of the file.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return errors::OsError("read", path_, errno);
  }
}

errors::Result<size_t> PosixFile::ReadAt(char* buf, size_t n, int64_t off) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("read");
  size_t done = 0;
  // Unlike Read, this goes on until n bytes are there or the file ends: 10 bytes asked at offset 4
  // of a 10-byte file give 6. pread leaves the position used by Read and Seek alone.
  while (done < n) {
    ssize_t r = ::pread(fd_, buf + done, n - done, off + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::OsError("read", path_, errno);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

errors::Result<int64_t> PosixFile::Seek(int64_t off, int whence) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("seek");
  off_t r = ::lseek(fd_, off, whence);
  if (r < 0) return errors::OsError("seek", path_, errno);
  return static_cast<int64_t>(r);
}

errors::Result<FileInfo> PosixFile::Stat() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("stat");
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errors::OsError("stat", path_, errno);
  return InfoFromStat(path_, st);
}

errors::Result<size_t> PosixFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("write");
  RETURN_IF_ERROR(WriteAll(fd_, data, path_));
  return data.size();
}

errors::Error PosixFile::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("sync");
  if (::fsync(fd_) != 0) return errors::OsError("sync", path_, errno);
  return errors::OK();
}

errors::Error PosixFile::Chmod(mode_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Closed("chmod");
  if (::fchmod(fd_, mode) != 0) return errors::OsError("chmod", path_, errno);
  return errors::OK();
}

FileInfo InfoFromStat(std::string_view path, const struct stat& st) {
  FileInfo info;
  size_t slash = path.find_last_of('/');
  // The path "/" is kept whole, as cutting after its slash would leave an empty name.
  info.name = std::string(slash == std::string_view::npos || path.size() == 1
                              ? path
                              : path.substr(slash + 1));
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) +
          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

errors::Result<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return errors::OsError("stat", path, errno);
  }
  return InfoFromStat(path, st);
}

std::vector<std::string> GlobPattern(const std::string& pattern) {
  // Zeroed so that globfree can run even after a failed glob. A failure and no match both give an
  // empty list.
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

}  // namespace kelto::file::internal
