/*
 * Opens files without hanging on pipes and reads them with a bound on memory. OpenRegularFile
 * hands back a descriptor that the caller must close, which ScopedFd can do. ReadAllWithinLimit
 * looks at the size first, then relies on ReadAll's limit for whatever the size did not tell.
 */
#include "base/file/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/errors/os_error.h"

namespace kelto::file {

errors::Result<int> OpenRegularFile(const std::string& path, struct stat* st,
                                    DirectoryPolicy directories) {
  // O_NOCTTY keeps a terminal opened by this path from becoming the controlling terminal of the
  // process.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errors::OsError("open", path, errno);
  if (::fstat(fd, st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return errors::OsError("stat", path, e);
  }
  const bool allowed =
      S_ISREG(st->st_mode) ||
      (S_ISDIR(st->st_mode) && directories == DirectoryPolicy::kAllow);
  if (!allowed) {
    ::close(fd);
    return errors::Errorf("open {}: not a regular file", path);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

errors::Result<std::string> ReadAll(int fd, const std::string& path,
                                    size_t limit) {
  std::string content;
  // Room for the whole file at once: grown step by step, a large file would
  // leave each smaller copy behind in the heap.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Capped by limit, so a huge file does not reserve more than will be read.
    content.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  }
  char buf[64 * 1024];
  while (content.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::OsError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

errors::Result<std::string> ReadAllWithinLimit(int fd,
                                               const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxReadFileSize) {
    return errors::Errorf("read {}: larger than 16 MiB", path);
  }
  // The extra byte tells a file of exactly 16 MiB, which is accepted, from a longer one; stopping
  // at the bound would make both look alike.
  ASSIGN_OR_RETURN(std::string content,
                   ReadAll(fd, path, kMaxReadFileSize + 1));
  if (content.size() > kMaxReadFileSize) {
    return errors::Errorf("read {}: larger than 16 MiB", path);
  }
  return content;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelto::file
