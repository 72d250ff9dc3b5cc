// Small file operations of the shell, with errors that name the path and
// the system's reason.
#ifndef KELTO_CLI_INTERNAL_FILES_H_
#define KELTO_CLI_INTERNAL_FILES_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/file/directory.h"
#include "base/file/regular_file.h"
#include "base/file/write_file.h"

namespace kelto::cli {

// The whole content of the regular file at `path` (a symbolic link to one
// is fine). The file is opened without blocking and checked on the opened
// descriptor, so that a FIFO, a device or a socket fails at once with
// "open <path>: not a regular file" instead of blocking or reading without
// end; a directory fails with "read <path>: is a directory", a file of more
// than file::kMaxReadFileSize bytes with "read <path>: larger than 16 MiB".
// System failures are errors::OsError values ("open <path>: no such file or
// directory"), so errors::IsNotExist tells a missing file.
errors::Result<std::string> ReadWholeFile(const std::string& path);

// The non-empty lines of the list file at `path` (a `--file` argument). It
// is read as a stream, so a pipe works and an endless input stops at the
// line limit of strutils::ReaderToLines. Fails with "os.Open(%q): %w" or
// "strutils.ReaderToLines(<file of: %q>): %v"; a failed read keeps the
// system's reason ("read <path>: is a directory").
errors::Result<std::vector<std::string>> ReadListFile(const std::string& path);

// The target directory of a download command, opened once for all of its
// files (file::Directory). Fails unless `target` is an existing directory:
// "the target directory does not exist: %v", "the target is not a
// directory: %v", or the system error of looking it up or opening it.
errors::Result<file::Directory> OpenTargetDirectory(const std::string& target);

// How the files of the configuration directory (the credentials file,
// onboarding's kelto.yaml) are saved: whole, flushed to the disk, readable
// by the owner only, through a symbolic link at the name, with temporary
// files named from `temp_prefix`; where the directory admits no new file,
// the existing file is written in place (keeping its permissions), so that
// signing out still removes the token. A write in place that finds the
// file's lock held by another process writes "WARN: waiting for the lock
// on <path>, which another process holds" to `warn` while it waits.
file::WriteOptions ConfigFileWriteOptions(std::string temp_prefix,
                                          std::ostream& warn);

// The working directory, the default target of the download commands. When
// it cannot be read, writes the "Failed to get working directory (pwd)"
// notice to `warn` and gives ".".
std::string DefaultTargetDirectory(std::ostream& warn);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_FILES_H_
