#include "base/file/temp_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelto::file {
namespace {

using Entry = std::set<std::string>::node_type;

// Nothing done under `mu` allocates, frees or takes another lock: a
// signal may park a thread in the middle of malloc, holding the
// allocator's lock, and a thread that then waited for the allocator while
// holding `mu` would keep the clean-up from ever taking it. Entries are
// made before the lock is taken and dropped after it is let go.
struct Registry {
  std::mutex mu;
  std::set<std::string> paths;
};

// Never destroyed: a signal may come while the program exits, and the
// clean-up must still find a usable lock then.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// How deep this thread is inside the registry's lock. A signal handler
// reads it to know whether the clean-up could wait for this very thread.
// Raised before the lock is taken and lowered after it is let go, so a
// handler never believes the lock free while this thread holds it, nor
// touches the lock while this thread is in the middle of taking or
// letting it go.
thread_local volatile int inside_registry
    __attribute__((tls_model("initial-exec"))) = 0;

// Takes the registry's lock, counted in `inside_registry`.
void LockRegistry() {
  inside_registry = inside_registry + 1;
  TheRegistry().mu.lock();
}

// Lets go of the registry's lock; keeps errno of the file operation done
// under it.
void UnlockRegistry() {
  int saved = errno;
  TheRegistry().mu.unlock();
  inside_registry = inside_registry - 1;
  errno = saved;
}

// Removes every registered file; the registry's lock is held.
void UnlinkAll() {
  for (const std::string& path : TheRegistry().paths) unlink(path.c_str());
}

// Holds the registry's lock, and the one entry that goes in or comes out
// under it, which is only freed once the lock is let go.
class Locked {
 public:
  explicit Locked(Entry entry = {}) : entry_(std::move(entry)) {
    LockRegistry();
  }
  ~Locked() {
    UnlockRegistry();
    int saved = errno;
    entry_ = Entry();
    errno = saved;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  const std::set<std::string>& paths() { return TheRegistry().paths; }
  // Registers the entry given to the constructor.
  void Insert() {
    auto result = TheRegistry().paths.insert(std::move(entry_));
    entry_ = std::move(result.node);
  }
  // Unregisters `path`.
  void Erase(const std::string& path) {
    entry_ = TheRegistry().paths.extract(path);
  }

 private:
  Entry entry_;
};

// An entry for `path`, not yet in the registry.
Entry NewEntry(const std::string& path) {
  std::set<std::string> one = {path};
  return one.extract(one.begin());
}

// The signals that report a fault of the program itself.
bool IsFaultSignal(int s) {
  return s == SIGSEGV || s == SIGBUS || s == SIGILL || s == SIGFPE ||
         s == SIGTRAP || s == SIGSYS || s == SIGABRT;
}

// Every signal whose default action ends the process and that can be
// caught, but SIGXFSZ, which is ignored instead.
std::vector<int> EndingSignals() {
  std::vector<int> signals = {
      SIGHUP,    SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
      SIGFPE,    SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
      SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
#ifdef SIGPWR
      SIGPWR,
#endif
  };
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
  return signals;
}

// How long, in milliseconds, an abort waits for another thread to let go
// of the registry before it ends the process with the files left.
constexpr int kAbortWaitForRegistryMs = 2000;

// The signals given to OnSignal; set before the handler is installed.
std::vector<int>* handled_signals = nullptr;

// Written by the signal handler (one byte, the signal number), read by the
// clean-up thread.
int signal_pipe[2] = {-1, -1};

// Removes every registered file, and keeps the registry's lock, so that
// nothing is created or moved any more: only for a process that is about
// to end. Where another thread holds the lock, waits for it at most
// kAbortWaitForRegistryMs: nothing done under the lock waits for anything,
// so a thread that runs lets go within moments, even on a loaded machine,
// while one that stopped there (the signal clean-up, which ends the
// process itself) would keep the abort from ever ending it. Returns at
// once where this thread is inside the registry, and on every call after
// the first.
//
// Called from a signal handler too. pthread_mutex_trylock is not on the
// list of async-signal-safe functions, but what the list guards against
// is re-entering a call on the same object that the signal interrupted,
// and `inside_registry` rules that out: this thread is not in the middle
// of taking or letting go the lock when it is 0. On a plain mutex glibc's
// trylock is one atomic compare-and-swap of the lock word and the owner
// stored after it, which another thread's lock or unlock may race with as
// with any trylock; it fails on a lock held by this very thread.
void RemoveAllOnceRegistryFree() {
  // Only the first call waits: an uncaught exception comes here once from
  // the terminate handler and again from the abort that follows it.
  static std::atomic<bool> tried{false};
  if (inside_registry != 0 || tried.exchange(true)) return;
  constexpr struct timespec kPause = {0, 1'000'000};
  for (int tries = kAbortWaitForRegistryMs; !TheRegistry().mu.try_lock();
       --tries) {
    if (tries == 0) return;
    nanosleep(&kPause, nullptr);
  }
  UnlinkAll();
}

void OnSignal(int signal_number, siginfo_t* info, void*) {
  int saved = errno;
  const bool own =
      info == nullptr || info->si_code > 0 || info->si_pid == getpid();
  if (own && IsFaultSignal(signal_number)) {
    // The program's own fault: end now, as if no handler were installed.
    // Its own abort leaves the memory intact more often than not (an
    // allocation that failed inside a library, an uncaught exception), and
    // removes the files first.
    if (signal_number == SIGABRT) RemoveAllOnceRegistryFree();
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered when the handler returns
    errno = saved;
    return;
  }
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
  if (inside_registry == 0) {
    // The clean-up thread ends the process; until then this thread does
    // nothing more (no file renamed, no line printed after the signal).
    while (true) pause();
  }
  // This thread holds the registry's lock: go on until it lets go, so that
  // the clean-up can take it.
  errno = saved;
}

// The handler that ran before OnTerminate was installed.
std::terminate_handler previous_terminate = nullptr;

// An uncaught exception (an allocation that failed inside a library that
// cannot report it, say) ends the process by abort: the files go first,
// and the usual report of the exception follows.
[[noreturn]] void OnTerminate() {
  RemoveAllOnceRegistryFree();
  if (previous_terminate != nullptr) previous_terminate();
  abort();
}

// Ends the process by `signal_number`, its default action restored.
[[noreturn]] void EndBySignal(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  // Only reached when the signal did not end the process after all.
  _exit(128 + signal_number);
}

// Waits for a signal, removes every registered file and ends the process.
// The lock stays held, so no file can be created or moved any more. The
// standard streams are not flushed: a thread blocked writing to a stalled
// reader may hold them, and every line the commands print is flushed as
// it is written.
void CleanUpOnSignal() {
  unsigned char signal_number = 0;
  ssize_t n;
  do {
    n = read(signal_pipe[0], &signal_number, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    // Cannot happen while the write end is open; should it, the signals
    // keep their default effect rather than none.
    for (int s : *handled_signals) signal(s, SIG_DFL);
    return;
  }
  TheRegistry().mu.lock();
  UnlinkAll();
  EndBySignal(signal_number);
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

}  // namespace internal

void RemoveTempFilesOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(OnTerminate);

    // A write past the file size limit fails ("file too large") instead of
    // ending the process in the middle of it.
    struct sigaction current;
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 &&
        current.sa_handler == SIG_DFL) {
      signal(SIGXFSZ, SIG_IGN);
    }

    // Only signals that still have their default action: one the program
    // was started with ignored stays ignored, and a handler installed
    // before (a sanitizer's, a debugger's) stays in place.
    handled_signals = new std::vector<int>;
    std::vector<int>& handled = *handled_signals;
    for (int s : EndingSignals()) {
      if (sigaction(s, nullptr, &current) == 0 &&
          !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
        handled.push_back(s);
      }
    }
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    // A burst of signals must never block the handler.
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);

    // The clean-up thread never runs the handler itself: it starts with
    // every handled signal blocked.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int s : handled) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    bool started = true;
    try {
      std::thread(CleanUpOnSignal).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
      // Without the thread the signals keep their default effect.
      close(signal_pipe[0]);
      close(signal_pipe[1]);
      return;
    }

    struct sigaction action = {};
    action.sa_sigaction = OnSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int s : handled) sigaction(s, &action, nullptr);
  });
}

namespace internal {

HoldOffCleanUp::HoldOffCleanUp() {
  sigset_t block;
  sigemptyset(&block);
  for (int s : EndingSignals()) {
    if (!IsFaultSignal(s)) sigaddset(&block, s);
  }
  pthread_sigmask(SIG_BLOCK, &block, &previous_);
  // Counted as `Locked` counts: a handler that still runs in this thread
  // (SIGABRT sent from outside) must go on, since the clean-up waits for it.
  LockRegistry();
}

HoldOffCleanUp::~HoldOffCleanUp() {
  UnlockRegistry();
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved;
}

}  // namespace internal

}  // namespace kelto::file
