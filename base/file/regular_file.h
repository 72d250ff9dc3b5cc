// Opening a path that must be a regular file to be read.
//
// A named pipe blocks an open or a read until a writer comes, and a device
// such as /dev/zero streams forever; a path met by a directory walk, named
// on the command line or taken from the environment can be either. The file
// is therefore opened without blocking and checked on the open descriptor
// (the path may change between a look and the open), and only then read.
#ifndef KELTO_BASE_FILE_REGULAR_FILE_H_
#define KELTO_BASE_FILE_REGULAR_FILE_H_

#include <sys/stat.h>

#include <string>

#include "base/errors/error.h"

namespace kelto::file {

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

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_REGULAR_FILE_H_
