// Writing whole files, so that a reader sees the old content or the new,
// never a part of it.
//
// `WriteFile` writes the content to a `TempFile` beside the target and
// moves it to the target's name once it is complete (temp_file.h); an
// interruption or a failure leaves the target as it was and no temporary
// file behind. A single file is named by its path; the files that one
// command writes into one directory are named in that open directory
// (directory.h), which every step of each write goes through.
#ifndef KELTO_BASE_FILE_WRITE_FILE_H_
#define KELTO_BASE_FILE_WRITE_FILE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/file/directory.h"
#include "base/file/temp_file.h"

namespace kelto::file {

struct WriteOptions {
  // Permissions of the written file, before the process's file-creation
  // mask (a replaced file takes them too).
  mode_t mode = 0600;
  // Flush the content to the disk before it takes the name, and the
  // directory after, so that a crash cannot bring the old file back.
  bool sync = false;
  // A symbolic link at the path is kept: the file it points to (through any
  // chain of links) is the one written, with the temporary file in that
  // file's directory. A FIFO, device or socket there is refused ("open
  // <path>: not a regular file"). Without it a link at the path is
  // replaced, never written through. Only for a file named by its path.
  bool follow_links = false;
  // Whether an existing file under the name is replaced; when not, writing
  // fails with "rename <temp> <path>: file exists" (errors::IsExist).
  Replace replace = Replace::kYes;
  // Where the directory allows no new file but the file itself may be
  // read and written (a read-only configuration directory), write the
  // existing file in place, kept with its permissions as a plain write
  // would. Writers in place of one file take turns (an advisory lock on
  // it; see `in_place_lock_wait` for how long one waits for another), and
  // the file ends at exactly the length written. The size limit
  // is checked before anything is written, and the part past the old end
  // goes first, so that a full disk or quota fails the write before any
  // old byte is overwritten; any later failure the program is told of (a
  // write, the cut to the new length, the sync) puts the old content back
  // before the error is returned, and the error says so where even that
  // fails. No signal that the program handles ends it in between. What can
  // still leave a mix: the process killed outright (SIGKILL) or the system
  // stopping in the middle, and a device that fails without telling.
  bool in_place_when_directory_is_closed = false;
  // A file written in place takes `mode` as it is (no file-creation mask
  // applies), before any of the new content is in it: for files that
  // hold a secret.
  bool in_place_takes_mode = false;
  // How long a write in place waits for another process to let go of the
  // file's lock (a writer stopped in the middle, a hung one) before it
  // fails with "lock <path>: another process holds it (waited 30s)", the
  // file untouched.
  std::chrono::milliseconds in_place_lock_wait = std::chrono::seconds(30);
  // When set, told once, with the file's path, when a write in place finds
  // the file's lock held by another process and waits for it.
  std::function<void(const std::string& path)> in_place_lock_busy;
  // The start of the temporary file's name; "." plus the target's name
  // plus "." when empty.
  std::string temp_prefix;
  // Errors name the target rather than the temporary file.
  bool errors_name_target = false;
};

// Writes `data` to the file at `path` as `options` say. Errors are system
// errors naming the file ("open <path>: permission denied", "write <path>:
// file too large").
errors::Error WriteFile(const std::string& path, std::string_view data,
                        const WriteOptions& options);

// Writes `data` to the file `name` (a plain file name) in the open
// directory `dir`, with its temporary file there too, as `options` say;
// a link at the name is replaced (`follow_links` does not apply). Errors
// are WriteFile's, the file named JoinPath(dir.path(), name).
errors::Error WriteFile(const Directory& dir, const std::string& name,
                        std::string_view data, const WriteOptions& options);

// Writes all of `data` to `fd`, in pieces of at most `piece` bytes, going
// on after interruptions. Fails with "write <name>: <reason>".
errors::Error WriteAll(int fd, std::string_view data, const std::string& name,
                       size_t piece = SIZE_MAX);

// Creates `path` and its missing parents with `perm` (before the umask);
// an existing directory, or one made meanwhile by someone else, is fine.
// Fails with "mkdir <dir>: <reason>" ("not a directory" when a file is in
// the way).
errors::Error MkdirAll(const std::string& path, mode_t perm);

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_WRITE_FILE_H_
