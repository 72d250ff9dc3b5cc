// The end of the process on a signal or an abort: the registered files
// go first. How the registry's lock is held: temp_registry_internal.h.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file/temp_registry.h"
#include "base/file/temp_registry_internal.h"

namespace kelto::file {
namespace internal {

const sigset_t& EndingSignals() {
  static const sigset_t signals = [] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {
             SIGHUP,    SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
             SIGFPE,    SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
             SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
             SIGSTKFLT,
#endif
#ifdef SIGPWR
             SIGPWR,
#endif
         }) {
      sigaddset(&set, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
  }();
  return signals;
}

}  // namespace internal

namespace {

// The signals that report a fault of the program itself.
bool IsFaultSignal(int s) {
  return s == SIGSEGV || s == SIGBUS || s == SIGILL || s == SIGFPE ||
         s == SIGTRAP || s == SIGSYS || s == SIGABRT;
}

// The signals given to OnSignal; set before the handler is installed.
std::vector<int>* handled_signals = nullptr;

// Written by the signal handler (one byte, the signal number), read by the
// clean-up thread.
int signal_pipe[2] = {-1, -1};

void OnSignal(int signal_number, siginfo_t* info, void*) {
  int saved = errno;
  const bool own =
      info == nullptr || info->si_code > 0 || info->si_pid == getpid();
  if (own && IsFaultSignal(signal_number)) {
    // The program's own fault: end now, as if no handler were installed.
    // Its own abort (an allocation that failed inside a library, an
    // uncaught exception, which the default terminate handler reports
    // before it aborts) leaves the memory intact more often than not, and
    // removes the files first.
    if (signal_number == SIGABRT) internal::RemoveRegisteredFilesForGood();
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered when the handler returns
    errno = saved;
    return;
  }
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
  // The clean-up thread ends the process; until then this thread does
  // nothing more (no file renamed, no line printed after the signal). It
  // holds no lock: the registry's holders block the signal.
  while (true) pause();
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
// The standard streams are not flushed: a thread blocked writing to a
// stalled reader may hold them, and every line the commands print is
// flushed as it is written.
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
  internal::RemoveRegisteredFilesForGood();
  EndBySignal(signal_number);
}

}  // namespace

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
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&internal::EndingSignals(), s) == 1 &&
          sigaction(s, nullptr, &current) == 0 &&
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
