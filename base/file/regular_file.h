// Opening and reading a path that must be a regular file.
//
// A named pipe blocks an open or a read until a writer comes, and a device
// such as /dev/zero streams forever; a path met by a directory walk, named
// on the command line or taken from the environment can be either. The file
// is therefore opened without blocking and checked on the open descriptor
// (the path may change between a look and the open), and only then read.
#ifndef KELTO_BASE_FILE_REGULAR_FILE_H_
#define KELTO_BASE_FILE_REGULAR_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors/error.h"

namespace kelto::file {

// The most the program reads of a file it takes whole. The files it reads
// that way (configuration, credentials, certificates) are small; anything
// larger is a mistake.
inline constexpr size_t kMaxReadFileSize = 16 << 20;

enum class DirectoryPolicy {
  kRefuse,  // a directory is "not a regular file" like any other
  kAllow,   // a directory is opened; reading it then fails with EISDIR
};

// Opens `path` for reading (close-on-exec, blocking again once opened) and
// stores its status in `st`. Fails with "open <path>: <reason>",
// "stat <path>: <reason>" or "open <path>: not a regular file".
errors::Result<int> OpenRegularFile(
    const std::string& path, struct stat* st,
    DirectoryPolicy directories = DirectoryPolicy::kRefuse);

// The content of the open file `fd`, read to its end but never more than
// `limit` bytes (room for a regular file's size is taken at once). Fails
// with "read <path>: <reason>".
errors::Result<std::string> ReadAll(int fd, const std::string& path,
                                    size_t limit = SIZE_MAX);

// The content of the open file `fd` when it holds at most kMaxReadFileSize
// bytes. A larger regular file fails with "read <path>: larger than 16 MiB"
// before anything is read; one that grows past the bound while it is read
// fails the same way once one byte more than the bound has been read.
// Other failures are ReadAll's.
errors::Result<std::string> ReadAllWithinLimit(int fd, const std::string& path);

// A descriptor, closed when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_REGULAR_FILE_H_
