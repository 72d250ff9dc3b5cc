// The process's temporary files, and their removal when a signal ends it.
//
// Every temporary file that the program makes on the way to a final file
// (object downloads, rule files, the credentials and configuration
// writers, the configuration printer) is a `TempFile` (temp_file.h), which
// is created, kept under its final name and removed through this registry.
// Once `RemoveTempFilesOnSignals` has run, a signal that would end the
// process makes a thread of the registry remove every file still
// registered and then end the process by that same signal, so an
// interrupted command leaves no partial file behind and its parent still
// sees what ended it.
//
// Each file is made, moved and removed through the open directory that it
// was made in (directory.h), so a directory that is moved (or replaced by
// another, or by a link) meanwhile keeps the file and its final name
// together, and a signal still removes the file from where it is.
// Creation, the move to the final name and removal each happen under the
// registry's lock, and the clean-up holds that lock until the process is
// gone: a file is either still registered (and removed) or already under
// its final name (and kept), never lost in between. A thread holds the
// lock only with the signals that end the process blocked, and allocates
// nothing and waits for no other lock under it, so a signal that stops a
// thread anywhere (inside malloc included) cannot keep the clean-up from
// taking it (temp_registry_internal.h).
#ifndef KELTO_BASE_FILE_TEMP_REGISTRY_H_
#define KELTO_BASE_FILE_TEMP_REGISTRY_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::file {

// Makes every signal whose default action ends the process, and that can
// be caught, remove every registered file and then end the process by the
// same signal (its default action restored, unblocked and raised again;
// should that not end it, the exit status is 128 + the signal number). A
// signal that the program was started with ignored (as nohup does for
// SIGHUP) stays ignored. A program fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP or SIGSYS raised by the program itself) ends the process at once
// as before: its memory, the registry's list included, can no longer be
// trusted. The program's own abort (SIGABRT), an uncaught exception's
// among them (the default terminate handler reports it and aborts),
// removes the registered files first, once another thread that holds the
// registry's lock has let go, and then ends the process by SIGABRT.
// SIGXFSZ is ignored, so that a write past the file size limit fails with
// "file too large" and the usual clean-up runs. Runs once; later calls do
// nothing.
void RemoveTempFilesOnSignals();

namespace internal {

// The key of a registered file: never 0, and never the key of another
// file of the process.
using RegistryKey = uint64_t;

// Creates the file that the last element of `path` names in the directory
// open as `dir_fd` (where `path` led when it was opened), as openat(2) with
// O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC added to `flags`, and
// registers it under a new key, stored in `*key`. `dir_fd` must stay open
// until the file is unregistered (a TempFile holds its Directory's share
// of it for that); any number of registered files may share it. The
// descriptor, or -1 with errno set and nothing registered; an existing
// file is never opened.
int CreateRegistered(int dir_fd, const std::string& path, int flags,
                     mode_t mode, RegistryKey* key);

// Moves the file registered under `key` to `final_name` in its own
// directory, as renameat(2), and unregisters it. Unless `replace` is set,
// a file that exists under the final name is never replaced (errno
// EEXIST). 0, or -1 with errno set and the file still registered.
//
// Where the file system cannot rename without replacing (EINVAL, ENOSYS),
// the file is linked under the final name and its temporary name is then
// removed; should that removal fail, its errno is the result, and the
// final name is removed again as long as it is still the same file (never
// another file that took the name meanwhile). Where it cannot link either,
// a final name that exists is EEXIST, and else the file is renamed.
int MoveRegistered(RegistryKey key, const char* final_name, bool replace);
// Removes the file registered under `key` and unregisters it. 0, or -1
// with errno set (unregistered all the same).
int RemoveRegistered(RegistryKey key);

// The paths of the registered files, sorted.
std::vector<std::string> RegisteredPaths();

// The calls by which MoveRegistered keeps a file without replacing
// another, so that a test can play a file system that lacks some of them.
// Each name is relative to the directory descriptor before it.
struct NoReplaceCalls {
  // renameat2 with RENAME_NOREPLACE.
  int (*rename_noreplace)(int from_dir, const char* from, int to_dir,
                          const char* to);
  // linkat, without flags.
  int (*link)(int from_dir, const char* from, int to_dir, const char* to);
  // unlinkat, without flags.
  int (*unlink)(int dir, const char* name);
};

// Makes MoveRegistered use `calls` (which must outlive their use), or the
// system's again when null.
void SetNoReplaceCallsForTesting(const NoReplaceCalls* calls);

// For its lifetime, keeps a signal from ending the process in the middle
// of work that must not be cut in half: one small file's write and sync (a
// file rewritten in place), which lasts as long as the file system takes.
// As every holder of the registry's lock, it blocks the signals that end
// the process in this thread (a fault raised by the kernel still ends it
// at once) and holds the lock, so the clean-up (which any other thread may
// set off) waits until the guard is gone, and a signal sent to this thread
// is handled only then. No temporary file can be created, kept or removed
// meanwhile, by this thread or another. The previous signal mask comes
// back at the end. The work done under it, as all work under the lock,
// allocates and frees nothing, waits for no lock and no other process
// (only for its own file system calls), and does not abort.
class HoldOffCleanUp {
 public:
  HoldOffCleanUp();
  ~HoldOffCleanUp();
  HoldOffCleanUp(const HoldOffCleanUp&) = delete;
  HoldOffCleanUp& operator=(const HoldOffCleanUp&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace internal
}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_TEMP_REGISTRY_H_
