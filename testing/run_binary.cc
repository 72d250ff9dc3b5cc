/*
 * Forks a child into its own process group, feeds it text through a pipe and gathers both of its
 * output streams until they end or the deadline passes. Arguments, environment and directory are
 * made ready before the fork, so the child only has to make system calls. A fourth pipe carries
 * the child's errno back when it cannot start the program. After the poll loop come the join of
 * the watcher thread and then the reaping, in that order, so the process id stays valid for the
 * watcher. Helpers split command lines and own temporary directories.
 */
#include "testing/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/errors/os_error.h"

extern char** environ;

namespace kelto::testutil {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sets the descriptor to -1, which the poll loop reads as closed; a second call on the same
// variable does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Later steps win: the inherited variables, then HOME, then `env`, then `unset_env`. So `env` can
// replace even HOME, and a name in both `env` and `unset_env` ends up unset. The KELTO_ filter
// touches inherited variables only.
std::vector<std::string> ChildEnv(const RunOptions& options,
                                  const std::string& home) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv = *e;
    // Split at the first '=', so "A=b=c" gives the key "A" and the value "b=c".
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq));
    if (key.rfind("KELTO_", 0) == 0) continue;
    vars[key] = std::string(kv.substr(eq + 1));
  }
  vars["HOME"] = home;
  for (const auto& [k, v] : options.env) vars[k] = v;
  for (const std::string& k : options.unset_env) vars.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The null at
// the end is what execve stops at.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult RunBinary(const std::string& path, const RunOptions& options) {
  RunResult result;
  // Declared at function scope so that the directory is removed on return, after the child has
  // been reaped.
  std::optional<TempDir> own_home;
  std::string home = options.home;
  if (home.empty()) {
    own_home.emplace();
    home = own_home->path();
  }
  std::string work_dir = options.work_dir.empty() ? home : options.work_dir;

  std::vector<std::string> argv_strings = {path};
  argv_strings.insert(argv_strings.end(), options.args.begin(),
                      options.args.end());
  std::vector<std::string> env_strings = ChildEnv(options, home);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  int in_pipe[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  // Close-on-exec keeps these descriptors out of children that other threads start at the same
  // time; a stray copy of a write end would hold back the end of file here.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
    result.error = errors::OsError("pipe", path, errno);
    return result;
  }

  pid_t pid = fork();
  if (pid < 0) {
    result.error = errors::OsError("fork", path, errno);
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    // Ignored signals stay ignored across exec, so each one is put back to its default. SIGKILL
    // and SIGSTOP cannot be changed.
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    }
    // The signal mask survives exec too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies that dup2 makes lack the close-on-exec flag, so just these three pipe ends reach
    // the program.
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int code = 0;
    struct rlimit file_size, open_files;
    if (options.file_size_limit) {
      file_size.rlim_cur = file_size.rlim_max = *options.file_size_limit;
    }
    if (options.open_files_limit) {
      open_files.rlim_cur = open_files.rlim_max = *options.open_files_limit;
    }
    if (chdir(work_dir.c_str()) == 0 &&
        (!options.file_size_limit ||
         setrlimit(RLIMIT_FSIZE, &file_size) == 0) &&
        (!options.open_files_limit ||
         setrlimit(RLIMIT_NOFILE, &open_files) == 0)) {
      execve(path.c_str(), argv.data(), envp.data());
    }
    // Reached when any step above failed, so errno may come from chdir or setrlimit as well as
    // from execve. All are reported as "fork/exec" with the program's path.
    code = errno;
    [[maybe_unused]] ssize_t n = write(exec_pipe[1], &code, sizeof(code));
    // Unlike exit, this neither runs the parent's exit handlers nor flushes its copied stdio
    // buffers a second time.
    _exit(127);
  }
  setpgid(pid, pid);  // also from here, so the kill below cannot miss
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);

  int exec_errno = 0;
  // Waits for the exec: success closes the last write end and gives 0 bytes, failure gives the
  // child's errno.
  ssize_t got = ::read(exec_pipe[0], &exec_errno, sizeof(exec_errno));
  ::close(exec_pipe[0]);

  int in_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  if (options.stdout_reader_gone) CloseFd(out_fd);
  int err_fd = err_pipe[0];
  // A blocking write of a large input could stall while the child itself is stuck writing output
  // that nobody reads.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  if (options.stdin_text.empty() || got > 0) CloseFd(in_fd);

  std::thread watcher;
  if (options.while_running && got <= 0) {
    watcher = std::thread(options.while_running, static_cast<int>(pid));
  }

  SteadyClock::time_point deadline = SteadyClock::now() + options.timeout;
  // Ends when both output streams have ended, not when the child exits: a background process that
  // holds them open keeps the loop going until the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - SteadyClock::now())
                    .count();
    if (left <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Waits at most a second at a time, which also keeps the cast within int; the time left is
    // worked out anew on each turn.
    int ready = poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        std::string_view rest =
            std::string_view(options.stdin_text).substr(in_off);
        // The child may stop reading and exit; a failed write ends input
        // (writing to a closed pipe sets EPIPE with SIGPIPE blocked below).
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        // SIGPIPE is blocked for this thread alone, and one raised by the write is taken off the
        // queue before the old mask returns, so the test program neither dies of it nor has its
        // handlers changed.
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        ssize_t w = ::write(in_fd, rest.data(), rest.size());
        int write_errno = errno;
        if (w < 0 && write_errno == EPIPE) {
          timespec zero{0, 0};
          sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (w > 0) in_off += static_cast<size_t>(w);
        if ((w < 0 && write_errno != EAGAIN && write_errno != EINTR) ||
            in_off >= options.stdin_text.size()) {
          CloseFd(in_fd);
        }
        continue;
      }
      int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      char buf[65536];
      ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
        if (&sink == &result.err && options.on_stderr) {
          options.on_stderr(result.err);
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
      }
    }
  }
  // Input not yet sent is dropped here; a child that closed its outputs but still reads then sees
  // the end of its input.
  CloseFd(in_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);
  if (watcher.joinable()) watcher.join();

  int status = 0;
  for (;;) {
    // After a timeout the group has been sent SIGKILL, so a blocking wait is enough. Otherwise the
    // child may have closed its outputs and still be running, so it is polled every 2 ms up to the
    // same deadline.
    pid_t w = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0 && SteadyClock::now() >= deadline) {
      // Killed while not yet reaped, so the group id is still ours.
      result.timed_out = true;
      kill(-pid, SIGKILL);
      continue;
    }
    if (w == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The child has been reaped by now, and its status 127 is not passed on: `exit_code` stays -1.
  if (got > 0) {
    result.error = errors::OsError("fork/exec", path, exec_errno);
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string KeltoBinary() {
  const char* path = std::getenv("KELTO_BINARY");
  return path == nullptr ? "" : path;
}

// `in_arg` records that an argument has begun even when `cur` is empty, so '' yields an empty
// argument while a run of blanks yields none. A quote left open runs to the end of the line.
std::vector<std::string> SplitArgs(std::string_view line) {
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        cur.push_back(line[++i]);
      } else {
        cur.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_arg = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur.push_back(line[++i]);
      in_arg = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) args.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
    } else {
      cur.push_back(c);
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(std::move(cur));
  return args;
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
      "/kelto-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code the removal does not throw on a file system error, which would end the
  // program from a destructor; a failure is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

}  // namespace kelto::testutil
