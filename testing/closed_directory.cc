/*
 * Closes a directory by one of two means chosen by the effective user, and records in `how_` which
 * one worked, so that the destructor undoes just that one.
 */
#include "testing/closed_directory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelto::testutil {
namespace {

// Sets or clears the immutable flag of `dir`; false when it cannot.
bool SetImmutable(const std::string& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The flags are read first and only the immutable bit is changed, so the directory's other flags
  // survive.
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

ClosedDirectory::ClosedDirectory(std::string dir) : dir_(std::move(dir)) {
  if (::geteuid() != 0) {
    if (::chmod(dir_.c_str(), 0555) == 0) how_ = How::kMode;
  } else if (SetImmutable(dir_, true)) {
    how_ = How::kImmutable;
  }
}

ClosedDirectory::~ClosedDirectory() {
  // The mode becomes 0755 whatever it was before the constructor ran.
  if (how_ == How::kMode) ::chmod(dir_.c_str(), 0755);
  if (how_ == How::kImmutable) SetImmutable(dir_, false);
}

}  // namespace kelto::testutil
