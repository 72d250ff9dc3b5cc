#include "base/file/temp_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/file/temp_registry_internal.h"

// How the registry's lock is held: temp_registry_internal.h.

namespace kelto::file {
namespace {

// A registered file: the descriptor of its directory, its path as its
// maker named it, and where its own name (its last element) begins.
struct Registered {
  int dir_fd = -1;
  std::string path;
  size_t name_at = 0;
  const char* name() const { return path.c_str() + name_at; }
};

// Each file under its own key; many may share a directory.
using Files = std::map<internal::RegistryKey, Registered>;
using Entry = Files::node_type;

struct Registry {
  // Error-checking, so that the abort path finds out when the thread that
  // aborts holds it itself.
  pthread_mutex_t mu = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
  Files files;
  // The key given last.
  internal::RegistryKey last_key = 0;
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
  const Files& files() { return the_registry.files; }
  // The file registered under `key`, or null.
  const Registered* Find(internal::RegistryKey key) {
    auto it = the_registry.files.find(key);
    return it == the_registry.files.end() ? nullptr : &it->second;
  }
  // Registers the entry given to the constructor under a new key, which it
  // returns.
  internal::RegistryKey Insert() {
    const internal::RegistryKey key = ++the_registry.last_key;
    entry_.key() = key;
    auto result = the_registry.files.insert(std::move(entry_));
    entry_ = std::move(result.node);
    return key;
  }
  // Unregisters the file under `key`.
  void Erase(internal::RegistryKey key) {
    entry_ = the_registry.files.extract(key);
  }

 private:
  Entry entry_;
  sigset_t previous_;
};

// Where the last element of `path` begins; npos + 1 is 0, so a path of
// one element is its own name.
size_t NameAt(const std::string& path) { return path.rfind('/') + 1; }

// An entry for `path` in the directory `dir_fd`, not yet in the registry
// (nor given its key).
Entry NewEntry(int dir_fd, const std::string& path) {
  Files one = {{0, {dir_fd, path, NameAt(path)}}};
  return one.extract(one.begin());
}

}  // namespace

namespace internal {
namespace {

int RenameNoReplace(int from_dir, const char* from, int to_dir,
                    const char* to) {
  return renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int Link(int from_dir, const char* from, int to_dir, const char* to) {
  return linkat(from_dir, from, to_dir, to, 0);
}

int Unlink(int dir, const char* name) { return unlinkat(dir, name, 0); }

constexpr NoReplaceCalls kSystemCalls = {RenameNoReplace, Link, Unlink};

// Read and written under the registry's lock.
const NoReplaceCalls* no_replace_calls = &kSystemCalls;

bool SameFile(int dir, const char* a, const char* b) {
  struct stat sa, sb;
  return fstatat(dir, a, &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(dir, b, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Moves `name` in `dir` to `final_name` there unless that name is taken,
// where the file system cannot rename without replacing. 0, or -1 with
// errno set.
int MoveWithoutRenameNoReplace(const NoReplaceCalls& calls, int dir,
                               const char* name, const char* final_name) {
  // A second link under the final name is refused just as surely when the
  // name is taken.
  if (calls.link(dir, name, dir, final_name) == 0) {
    if (calls.unlink(dir, name) == 0) return 0;
    // The file now has both names. The final one goes again, unless
    // someone put another file there meanwhile; the temporary one stays
    // registered.
    const int saved = errno;
    if (SameFile(dir, name, final_name)) calls.unlink(dir, final_name);
    errno = saved;
    return -1;
  }
  if (errno == EEXIST) return -1;
  // Nor links (a FAT file system, say): look, then rename.
  struct stat st;
  if (fstatat(dir, final_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(dir, name, dir, final_name);
}

}  // namespace

int CreateRegistered(int dir_fd, const std::string& path, int flags,
                     mode_t mode, RegistryKey* key) {
  Locked locked(NewEntry(dir_fd, path));
  const char* name = path.c_str() + NameAt(path);
  int fd = openat(dir_fd, name,
                  flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) *key = locked.Insert();
  return fd;
}

int MoveRegistered(RegistryKey key, const char* final_name, bool replace) {
  Locked locked;
  const Registered* file = locked.Find(key);
  if (file == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const int dir = file->dir_fd;
  if (replace) {
    if (renameat(dir, file->name(), dir, final_name) != 0) return -1;
  } else if (no_replace_calls->rename_noreplace(dir, file->name(), dir,
                                                final_name) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (MoveWithoutRenameNoReplace(*no_replace_calls, dir, file->name(),
                                   final_name) != 0) {
      return -1;
    }
  }
  locked.Erase(key);
  return 0;
}

int RemoveRegistered(RegistryKey key) {
  Locked locked;
  const Registered* file = locked.Find(key);
  if (file == nullptr) {
    errno = ENOENT;
    return -1;
  }
  // The entry, and with it the name, lives on until the lock is let go.
  locked.Erase(key);
  return unlinkat(file->dir_fd, file->name(), 0);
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
    for (const auto& [key, file] : locked.files()) {
      needed += file.path.size() + 1;
    }
    if (needed <= joined.capacity()) {
      for (const auto& [key, file] : locked.files()) {
        joined.append(file.path);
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
  std::sort(paths.begin(), paths.end());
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
  for (const auto& [key, file] : the_registry.files) {
    unlinkat(file.dir_fd, file.name(), 0);
  }
}

HoldOffCleanUp::HoldOffCleanUp() { LockRegistry(&previous_); }

HoldOffCleanUp::~HoldOffCleanUp() { UnlockRegistry(previous_); }

}  // namespace internal
}  // namespace kelto::file
