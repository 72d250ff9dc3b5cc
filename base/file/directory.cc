#include "base/file/directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/os_error.h"

namespace kelto::file {

errors::Result<Directory> Directory::Open(const std::string& path) {
  // Copied before the open: an allocation that fails afterwards would
  // leave the descriptor open.
  std::string kept = path;
  const char* opened = path.empty() ? "." : path.c_str();
  const int fd = ::open(opened, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::OsError("open", opened, errno);
  return Directory(fd, std::move(kept));
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelto::file
