// Rewriting an existing file in place, for WriteFile where the file's
// directory admits no new file (WriteOptions::in_place_when_directory_is_closed
// in write_file.h says what it promises).
#ifndef KELTO_BASE_FILE_WRITE_IN_PLACE_H_
#define KELTO_BASE_FILE_WRITE_IN_PLACE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/file/directory.h"
#include "base/file/write_file.h"

namespace kelto::file::internal {

// Writes `data` over the existing regular file `name` in `dir`, which
// errors name `path`, holding the file's lock so that in-place writers of
// one file take turns; the file written is the one under the name once
// the lock is held (another moved over it meanwhile is opened and locked
// in turn, all within one wait of `options.in_place_lock_wait`). The old
// content is read first; any failure afterwards leaves it in the file
// again (or says that it could not).
errors::Error WriteInPlace(const Directory& dir, const std::string& name,
                           const std::string& path, std::string_view data,
                           const WriteOptions& options);

// Writes all of `data` to `fd` through `write` (pwrite(2), or a call that
// acts like it), at `offset` on, in pieces of at most `piece` bytes, going
// on after interruptions. 0, or the system's error number; a call that
// writes nothing of a non-empty piece is EIO, as asking again would get
// nothing for ever (and under HoldOffCleanUp no signal could end that).
// Allocates nothing.
int WriteFully(ssize_t (*write)(int fd, const void* buf, size_t count,
                                off_t offset),
               int fd, std::string_view data, off_t offset, size_t piece);

// The calls by which WriteInPlace rewrites a file, so that a test can play
// a file system that fails some of them, and watch (never replace) the
// taking of the file's lock.
struct InPlaceCalls {
  // Called before each attempt at the file's lock, which is always the
  // system's own call: 0 lets the attempt go on; an error number fails it
  // with that number instead, as a file system without locks would.
  int (*before_lock)();
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
};

// Makes WriteInPlace use `calls` (which must outlive their use), or the
// system's again when null.
void SetInPlaceCallsForTesting(const InPlaceCalls* calls);

}  // namespace kelto::file::internal

#endif  // KELTO_BASE_FILE_WRITE_IN_PLACE_H_
