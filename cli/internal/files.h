// Small file operations of the shell, with errors that name the path and
// the system's reason.
#ifndef KELTO_CLI_INTERNAL_FILES_H_
#define KELTO_CLI_INTERNAL_FILES_H_

#include <sys/types.h>

#include <ostream>
#include <string>

#include "base/errors/error.h"

namespace kelto::cli {

// The whole content of the file at `path`. Fails with "open %s: %s" or
// "read %s: %s" and the system's message; `error_number` (when given)
// receives errno of the failure, 0 on success.
errors::Result<std::string> ReadWholeFile(const std::string& path,
                                          int* error_number = nullptr);

// Creates `dir` and its missing parents with `mode` (before the umask);
// an existing directory is fine. Fails with "mkdir %s: %s".
errors::Error MakeDirs(const std::string& dir, mode_t mode);

// Writes `data` to a new file named `temp_prefix` plus a random suffix in
// the directory of `path` (mode 0600), flushes it to disk and renames it
// over `path`: `path` then holds the old or the new content, never a part,
// and ends with mode 0600 whatever it had before. A symbolic link at `path`
// is kept: the file it points to (through any chain of links) is the one
// written, with the temporary file in that file's directory. The temporary
// file is removed on failure.
errors::Error WriteFileAtomically(const std::string& path,
                                  const std::string& data,
                                  const std::string& temp_prefix);

// The working directory, the default target of the download commands. When
// it cannot be read, writes the "Failed to get working directory (pwd)"
// notice to `warn` and gives ".".
std::string DefaultTargetDirectory(std::ostream& warn);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_FILES_H_
