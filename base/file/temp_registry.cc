#include "base/file/temp_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file/temp_registry_internal.h"

// How the registry's lock is held: temp_registry_internal.h.

namespace kelto::file {
namespace {

using Entry = std::set<std::string>::node_type;

struct Registry {
  // Error-checking, so that the abort path finds out when the thread that
  // aborts holds it itself.
  pthread_mutex_t mu = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
  std::set<std::string> paths;
};

// Never destroyed: a signal may come while the program exits, and the
// clean-up must still find a usable lock then. Made before main runs, so
// that no signal handler is the first to touch it.
Registry& the_registry = *new Registry;

// Blocks every ending signal in this thread, the mask before in
// `previous`, and then takes the registry's lock.
void LockRegistry(sigset_t* previous) {
  pthread_sigmask(SIG_BLOCK, &internal::EndingSignals(), previous);
  // Only fails where this thread holds the lock already (a registry
  // operation under a HoldOffCleanUp), which would wait for ever.
  if (pthread_mutex_lock(&the_registry.mu) != 0) abort();
}

// Lets go of the registry's lock and then puts back the mask `previous`,
// so that a signal that came meanwhile is handled only now; keeps errno
// of the file operation done under the lock.
void UnlockRegistry(const sigset_t& previous) {
  int saved = errno;
  pthread_mutex_unlock(&the_registry.mu);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
}

// Holds the registry's lock, and the one entry that goes in or comes out
// under it, which is only freed once the lock is let go.
class Locked {
 public:
  explicit Locked(Entry entry = {}) : entry_(std::move(entry)) {
    LockRegistry(&previous_);
  }
  ~Locked() {
    UnlockRegistry(previous_);
    int saved = errno;
    entry_ = Entry();
    errno = saved;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  const std::set<std::string>& paths() { return the_registry.paths; }
  // Registers the entry given to the constructor.
  void Insert() {
    auto result = the_registry.paths.insert(std::move(entry_));
    entry_ = std::move(result.node);
  }
  // Unregisters `path`.
  void Erase(const std::string& path) {
    entry_ = the_registry.paths.extract(path);
  }

 private:
  Entry entry_;
  sigset_t previous_;
};

// An entry for `path`, not yet in the registry.
Entry NewEntry(const std::string& path) {
  std::set<std::string> one = {path};
  return one.extract(one.begin());
}

}  // namespace

namespace internal {
namespace {

int RenameNoReplace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

constexpr NoReplaceCalls kSystemCalls = {RenameNoReplace, ::link, ::unlink};

// Read and written under the registry's lock.
const NoReplaceCalls* no_replace_calls = &kSystemCalls;

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Moves `path` to `final_path` unless that name is taken, where the file
// system cannot rename without replacing. 0, or -1 with errno set.
int MoveWithoutRenameNoReplace(const NoReplaceCalls& calls,
                               const std::string& path,
                               const std::string& final_path) {
  // A second link under the final name is refused just as surely when the
  // name is taken.
  if (calls.link(path.c_str(), final_path.c_str()) == 0) {
    if (calls.unlink(path.c_str()) == 0) return 0;
    // The file now has both names. The final one goes again, unless
    // someone put another file there meanwhile; the temporary one stays
    // registered.
    const int saved = errno;
    if (SameFile(path, final_path)) calls.unlink(final_path.c_str());
    errno = saved;
    return -1;
  }
  if (errno == EEXIST) return -1;
  // Nor links (a FAT file system, say): look, then rename.
  struct stat st;
  if (lstat(final_path.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(path.c_str(), final_path.c_str());
}

}  // namespace

int CreateRegistered(const std::string& path, int flags, mode_t mode) {
  Locked locked(NewEntry(path));
  int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode);
  if (fd >= 0) locked.Insert();
  return fd;
}

int MoveRegistered(const std::string& path, const std::string& final_path,
                   bool replace) {
  Locked locked;
  if (replace) {
    if (rename(path.c_str(), final_path.c_str()) != 0) return -1;
  } else if (no_replace_calls->rename_noreplace(path.c_str(),
                                                final_path.c_str()) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (MoveWithoutRenameNoReplace(*no_replace_calls, path, final_path) != 0) {
      return -1;
    }
  }
  locked.Erase(path);
  return 0;
}

int RemoveRegistered(const std::string& path) {
  Locked locked;
  locked.Erase(path);
  return unlink(path.c_str());
}

std::vector<std::string> RegisteredPaths() {
  // The paths, each ended by a NUL, copied into room made before the lock
  // is taken; taken again with more room should they have grown meanwhile.
  std::string joined;
  size_t needed = 0;
  while (true) {
    joined.reserve(needed);
    Locked locked;
    needed = 0;
    for (const std::string& path : locked.paths()) needed += path.size() + 1;
    if (needed <= joined.capacity()) {
      for (const std::string& path : locked.paths()) {
        joined.append(path);
        joined.push_back('\0');
      }
      break;
    }
  }
  std::vector<std::string> paths;
  for (size_t start = 0; start < joined.size();) {
    size_t end = joined.find('\0', start);
    paths.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

void SetNoReplaceCallsForTesting(const NoReplaceCalls* calls) {
  Locked locked;
  no_replace_calls = calls != nullptr ? calls : &kSystemCalls;
}

void RemoveRegisteredFilesForGood() {
  // pthread_mutex_lock is not on the list of async-signal-safe functions,
  // but what the list guards against is re-entering a call on the same
  // object that the signal interrupted, which the holders rule out: no
  // thread takes or lets go of the lock with an ending signal unblocked.
  if (pthread_mutex_lock(&the_registry.mu) != 0) return;
  for (const std::string& path : the_registry.paths) unlink(path.c_str());
}

HoldOffCleanUp::HoldOffCleanUp() { LockRegistry(&previous_); }

HoldOffCleanUp::~HoldOffCleanUp() { UnlockRegistry(previous_); }

}  // namespace internal
}  // namespace kelto::file
