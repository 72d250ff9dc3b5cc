#include "base/file/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/os_error.h"

namespace kelto::file {

errors::Result<int> OpenRegularFile(const std::string& path, struct stat* st,
                                    DirectoryPolicy directories) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errors::OsError("open", path, errno);
  if (::fstat(fd, st) != 0) {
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

}  // namespace kelto::file
