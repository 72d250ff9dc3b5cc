#include "base/file/temp_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace kelto::file {
namespace {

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
// handler never believes the lock free while this thread holds it.
thread_local volatile int inside_registry
    __attribute__((tls_model("initial-exec"))) = 0;

// Keeps errno of the file operation across the unlocking.
class Locked {
 public:
  Locked() {
    inside_registry = inside_registry + 1;
    TheRegistry().mu.lock();
  }
  ~Locked() {
    int saved = errno;
    TheRegistry().mu.unlock();
    inside_registry = inside_registry - 1;
    errno = saved;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  std::set<std::string>& paths() { return TheRegistry().paths; }
};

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

// The signals given to OnSignal; set before the handler is installed.
std::vector<int>* handled_signals = nullptr;

// Written by the signal handler (one byte, the signal number), read by the
// clean-up thread.
int signal_pipe[2] = {-1, -1};

void OnSignal(int signal_number, siginfo_t* info, void*) {
  int saved = errno;
  if (IsFaultSignal(signal_number) &&
      (info == nullptr || info->si_code > 0 || info->si_pid == getpid())) {
    // The program's own fault: end now, as if no handler were installed.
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
  for (const std::string& path : TheRegistry().paths) unlink(path.c_str());
  EndBySignal(signal_number);
}

}  // namespace

namespace internal {

int CreateRegistered(const std::string& path, int flags, mode_t mode) {
  Locked locked;
  // Registered before it is created: when there is no memory for its entry
  // the allocation fails with nothing created yet, never with a file that
  // no clean-up knows of.
  auto [entry, added] = locked.paths().insert(path);
  int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode);
  if (fd < 0 && added) locked.paths().erase(entry);
  return fd;
}

int MoveRegistered(const std::string& path, const std::string& final_path,
                   bool replace) {
  Locked locked;
  if (replace) {
    if (rename(path.c_str(), final_path.c_str()) != 0) return -1;
  } else if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, final_path.c_str(),
                       RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system that cannot rename without replacing: a second link
    // under the final name is refused just as surely when the name is
    // taken.
    if (link(path.c_str(), final_path.c_str()) == 0) {
      unlink(path.c_str());
    } else if (errno == EEXIST) {
      return -1;
    } else {
      // Nor links (a FAT file system, say): look, then rename.
      struct stat st;
      if (lstat(final_path.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
      }
      if (rename(path.c_str(), final_path.c_str()) != 0) return -1;
    }
  }
  locked.paths().erase(path);
  return 0;
}

int RemoveRegistered(const std::string& path) {
  Locked locked;
  locked.paths().erase(path);
  return unlink(path.c_str());
}

std::vector<std::string> RegisteredPaths() {
  Locked locked;
  return {locked.paths().begin(), locked.paths().end()};
}

}  // namespace internal

void RemoveTempFilesOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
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

}  // namespace kelto::file
