#include "base/file/directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/errors/os_error.h"

namespace kelto::file {

errors::Result<Directory> Directory::Open(const std::string& path) {
  // Made before the open: an allocation that fails afterwards would leave
  // the descriptor open.
  auto descriptor = std::make_shared<Descriptor>();
  std::string kept = path;
  const char* opened = path.empty() ? "." : path.c_str();
  descriptor->fd = ::open(opened, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor->fd < 0) return errors::OsError("open", opened, errno);
  return Directory(std::move(descriptor), std::move(kept));
}

Directory::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

}  // namespace kelto::file
