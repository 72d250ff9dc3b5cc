// The process's temporary files, and their removal when it is interrupted.
//
// Every temporary file that the commands make on the way to a final file
// (object downloads, rule files, the credentials and configuration writers,
// the configuration printer) is created, renamed and removed through this
// registry. Once `RemoveOnSignals` has run, SIGINT, SIGTERM or SIGHUP make a
// thread of the registry remove every file still registered and end the
// process with status 128 + the signal number, so an interrupted command
// leaves no partial file behind.
//
// Creation, the rename to the final name and removal each happen under the
// registry's lock, and the clean-up holds that lock until the process is
// gone: a file is either still registered (and removed) or already under its
// final name (and kept), never lost in between.
//
//   int fd = tempfiles::CreateExclusive(temp, O_WRONLY, 0600);
//   ... write, close ...
//   if (tempfiles::RenameToFinal(temp, final_path) != 0) {
//     tempfiles::Remove(temp);
//   }
#ifndef KELTO_CLI_INTERNAL_TEMP_FILES_H_
#define KELTO_CLI_INTERNAL_TEMP_FILES_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelto::cli::tempfiles {

// Creates `path` as open(2) with O_CREAT | O_EXCL | O_CLOEXEC added to
// `flags` and registers it. The descriptor, or -1 with errno set; an
// existing file is never opened.
int CreateExclusive(const std::string& path, int flags, mode_t mode);

// As mkstemp(3): replaces the final "XXXXXX" of `*name_template` to name a
// new file of mode 0600, opens it for reading and writing and registers it.
// The descriptor, or -1 with errno set.
int CreateFromTemplate(std::string* name_template);

// Renames the registered `path` to `final_path` and unregisters it. 0, or
// -1 with errno set and `path` still registered.
int RenameToFinal(const std::string& path, const std::string& final_path);

// Removes `path` and unregisters it. 0, or -1 with errno set (unregistered
// all the same).
int Remove(const std::string& path);

// The registered paths, sorted.
std::vector<std::string> Registered();

// Makes SIGINT, SIGTERM and SIGHUP remove every registered file and end the
// process with 128 + the signal number. A signal that the program was
// started with ignored (as nohup does for SIGHUP) stays ignored. Runs once;
// later calls do nothing.
void RemoveOnSignals();

}  // namespace kelto::cli::tempfiles

#endif  // KELTO_CLI_INTERNAL_TEMP_FILES_H_
