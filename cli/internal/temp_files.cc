#include "cli/internal/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

namespace kelto::cli::tempfiles {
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

// Keeps errno of the file operation across the unlocking.
class Locked {
 public:
  Locked() : lock_(TheRegistry().mu) {}
  ~Locked() {
    int saved = errno;
    lock_.unlock();
    errno = saved;
  }
  std::set<std::string>& paths() { return TheRegistry().paths; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Written by the signal handler (one byte, the signal number), read by the
// clean-up thread.
int signal_pipe[2] = {-1, -1};

void OnSignal(int signal_number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// Waits for a signal, removes every registered file and ends the process.
// The lock stays held, so no file can be created or renamed any more. The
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
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current;
      if (sigaction(s, nullptr, &current) == 0 &&
          current.sa_handler == OnSignal) {
        signal(s, SIG_DFL);
      }
    }
    return;
  }
  TheRegistry().mu.lock();
  for (const std::string& path : TheRegistry().paths) unlink(path.c_str());
  _exit(128 + signal_number);
}

}  // namespace

int CreateExclusive(const std::string& path, int flags, mode_t mode) {
  Locked locked;
  int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) locked.paths().insert(path);
  return fd;
}

int CreateFromTemplate(std::string* name_template) {
  Locked locked;
  int fd = mkostemp(name_template->data(), O_CLOEXEC);
  if (fd >= 0) locked.paths().insert(*name_template);
  return fd;
}

int RenameToFinal(const std::string& path, const std::string& final_path) {
  Locked locked;
  if (rename(path.c_str(), final_path.c_str()) != 0) return -1;
  locked.paths().erase(path);
  return 0;
}

int Remove(const std::string& path) {
  Locked locked;
  locked.paths().erase(path);
  return unlink(path.c_str());
}

std::vector<std::string> Registered() {
  Locked locked;
  return {locked.paths().begin(), locked.paths().end()};
}

void RemoveOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    // A burst of signals must never block the handler.
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(CleanUpOnSignal).detach();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current;
      if (sigaction(s, nullptr, &current) != 0 ||
          current.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction action = {};
      action.sa_handler = OnSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(s, &action, nullptr);
    }
  });
}

}  // namespace kelto::cli::tempfiles
