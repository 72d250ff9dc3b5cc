// Small file operations of the shell, with errors that name the path and
// the system's reason.
#ifndef KELTO_CLI_INTERNAL_FILES_H_
#define KELTO_CLI_INTERNAL_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace kelto::cli {

// The most that ReadWholeFile reads. The files it serves (configuration,
// credentials, certificates) are small; anything larger is a mistake.
inline constexpr size_t kMaxReadFileSize = 16 << 20;

// The whole content of the regular file at `path` (a symbolic link to one
// is fine). The file is opened without blocking and checked on the opened
// descriptor, so that a FIFO, a device or a socket fails at once with
// "open <path>: not a regular file" instead of blocking or reading without
// end; a directory fails with "read <path>: is a directory", a file of more
// than kMaxReadFileSize bytes with "read <path>: larger than 16 MiB". System
// failures are errors::OsError values ("open <path>: no such file or
// directory"), so errors::IsNotExist tells a missing file.
errors::Result<std::string> ReadWholeFile(const std::string& path);

// The non-empty lines of the list file at `path` (a `--file` argument). It
// is read as a stream, so a pipe works and an endless input stops at the
// line limit of strutils::ReaderToLines. Fails with "os.Open(%q): %w" or
// "strutils.ReaderToLines(<file of: %q>): %v"; a failed read keeps the
// system's reason ("read <path>: is a directory").
errors::Result<std::vector<std::string>> ReadListFile(const std::string& path);

// Creates `dir` and its missing parents with `mode` (before the umask);
// an existing directory is fine. Fails with errors::OsError ("mkdir <dir>:
// not a directory").
errors::Error MakeDirs(const std::string& dir, mode_t mode);

// Writes `data` to a new file named `temp_prefix` plus a random suffix in
// the directory of `path` (mode 0600), flushes it to disk and renames it
// over `path`: `path` then holds the old or the new content, never a part,
// and ends with mode 0600 whatever it had before. A symbolic link at `path`
// is kept: the file it points to (through any chain of links) is the one
// written, with the temporary file in that file's directory. A FIFO, device
// or socket there is not replaced: "open <path>: not a regular file". The
// temporary file is removed on failure.
errors::Error WriteFileAtomically(const std::string& path,
                                  const std::string& data,
                                  const std::string& temp_prefix);

// The working directory, the default target of the download commands. When
// it cannot be read, writes the "Failed to get working directory (pwd)"
// notice to `warn` and gives ".".
std::string DefaultTargetDirectory(std::ostream& warn);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_FILES_H_
