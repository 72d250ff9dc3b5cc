// Log files: naming, exclusive creation, rotation, flushing.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "base/concurrency/thread.h"
#include "base/errors/base_error.h"
#include "base/errors/os_error.h"
#include "base/log/internal.h"

namespace kelto::log {
namespace {

// 1800 MiB, that is 1,887,436,800 bytes, just under 2^31. Atomic because it is read and set
// without a lock.
std::atomic<uint64_t> max_size{uint64_t{1800} * 1024 * 1024};

}  // namespace

uint64_t MaxSize() { return max_size.load(); }
void SetMaxSize(uint64_t bytes) { max_size.store(bytes); }

void Flush() { internal::Logger::Get().LockAndFlushAll(); }

namespace internal {
namespace {

std::string* host_override = nullptr;
std::string* user_override = nullptr;

std::mutex dirs_mu;
std::optional<std::vector<std::string>> log_dirs;  // guarded by dirs_mu

std::tm LocalTime(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Sets `*written` on failure too, to the bytes that did get out; Flush relies on this to drop just
// those from its buffer.
errors::Error WriteAll(int fd, std::string_view data, size_t* written) {
  *written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errno(errno);
    *written += static_cast<size_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::OK();
}

const char* TargetOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

const char* TargetArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Creates `path` for writing only if no entry of that name exists (a file
// or a link planted there is never opened or truncated).
int CreateExclusive(const std::string& path) {
  return ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// The open descriptor passes to the caller, which has to close it; `name` is without the
// directory.
struct Created {
  int fd;
  std::string name;
};

// Opens a new log file for `tag` in the first directory that takes it.
errors::Result<Created> Create(std::string_view tag, Clock::time_point t) {
  const std::vector<std::string>& dirs = LogDirs();
  if (dirs.empty()) return errors::New("log: no log dirs");
  std::string name = LogName(tag, t);
  std::string link = LinkName(tag);
  errors::Error last;
  for (const std::string& dir : dirs) {
    std::string file_name = name;
    std::string path = dir + "/" + file_name;
    // The plain name is tried first, then the suffixes .1 to .99. An error other than EEXIST, such
    // as a missing directory, ends the tries at once and the next directory gets its turn.
    int fd = CreateExclusive(path);
    // A second file of the same second (after a rotation) gets a suffix
    // rather than replacing the first.
    for (int n = 1; fd < 0 && errno == EEXIST && n < 100; n++) {
      file_name = name + "." + std::to_string(n);
      path = dir + "/" + file_name;
      fd = CreateExclusive(path);
    }
    if (fd >= 0) {
      // symlink fails on a name that exists, so the link of an earlier run is removed first. The
      // target is a bare file name, which resolves within the link's own directory. The log file
      // is usable without the link, so failures here are passed over.
      std::string link_path = dir + "/" + link;
      ::unlink(link_path.c_str());
      [[maybe_unused]] int ignored =
          ::symlink(file_name.c_str(), link_path.c_str());
      return Created{fd, std::move(file_name)};
    }
    // Each failure replaces the one before, so the error returned names the last directory only.
    last = errors::OsError("open", path, errno);
  }
  return errors::Newf("log: cannot create log: {}", last);
}

}  // namespace

std::string ShortHost(std::string_view name) {
  if (name.empty()) return "unknownhost";
  return std::string(name.substr(0, name.find('.')));
}

std::string CleanUserName(std::string_view name) {
  std::string out(name.empty() ? "unknownuser" : name);
  for (char& c : out) {
    if (c == '\\') c = '_';
  }
  return out;
}

// Looked up once, on first use; the string is never freed, so the reference stays good even while
// the process exits. The test override is asked first and leaves the looked-up value alone.
const std::string& Host() {
  if (host_override != nullptr) return *host_override;
  static const std::string* host = [] {
    // Zero-filled and passed one byte short, so the name ends in a null byte even if gethostname
    // cuts it off.
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0) {
      return new std::string("unknownhost");
    }
    return new std::string(ShortHost(buf));
  }();
  return *host;
}

const std::string& UserName() {
  if (user_override != nullptr) return *user_override;
  static const std::string* user = [] {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    std::string name;
    // A return of 0 with a null `result` means the user has no entry; `name` then stays empty and
    // CleanUserName turns it into "unknownuser".
    if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &result) == 0 &&
        result != nullptr) {
      name = result->pw_name;
    }
    return new std::string(CleanUserName(name));
  }();
  return *user;
}

// For example, tag INFO at 09:05:03 on 7 March 2026 gives
// "<program>.<host>.<user>.log.INFO.20260307-090503.<pid>". The time is local and goes down to the
// second, so two files of one second get the same name here and Create has to tell them apart.
std::string LogName(std::string_view tag, Clock::time_point t) {
  std::tm tm = LocalTime(t);
  return fmt::format("{}.{}.{}.log.{}.{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{}",
                     Program(), Host(), UserName(), tag, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, Pid());
}

std::string LinkName(std::string_view tag) {
  return Program() + "." + std::string(tag);
}

// Settled on the first call and kept: a later change of log_dir or TMPDIR has no effect until
// ResetFilesForTest. The flag's directory comes first, and the temporary one is what Create falls
// back to.
const std::vector<std::string>& LogDirs() {
  std::lock_guard<std::mutex> lock(dirs_mu);
  if (!log_dirs.has_value()) {
    std::vector<std::string> dirs;
    std::string flag = Logger::Get().log_dir.String();
    if (!flag.empty()) dirs.push_back(flag);
    const char* tmp = std::getenv("TMPDIR");
    dirs.push_back(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
    log_dirs = std::move(dirs);
  }
  return *log_dirs;
}

SyncBuffer::~SyncBuffer() {
  if (fd_ >= 0) {
    Flush().IgnoreError();
    ::close(fd_);
  }
}

// Takes out of the buffer only what reached the file, so that after a partial write another Flush
// goes on where this one stopped and repeats nothing.
errors::Error SyncBuffer::Flush() {
  if (buf_.empty()) return errors::OK();
  if (fd_ < 0) return errors::Errno(EBADF);
  size_t written = 0;
  errors::Error err = WriteAll(fd_, buf_, &written);
  buf_.erase(0, written);
  return err;
}

// Covers only what has been written to the descriptor; bytes still in `buf_` need a Flush first,
// as in FlushAll.
errors::Error SyncBuffer::Sync() {
  if (fd_ < 0) return errors::Errno(EBADF);
  if (::fsync(fd_) != 0) return errors::Errno(errno);
  return errors::OK();
}

// Also opens the very first file, when there is no old one to close. The header goes straight to
// the file, past the buffer, and counts toward `nbytes_`.
errors::Error SyncBuffer::RotateFile(Clock::time_point now) {
  if (fd_ >= 0) {
    Flush().IgnoreError();
    ::close(fd_);
    // Should Create fail below, the destructor must not close the old descriptor a second time.
    fd_ = -1;
  }
  // Whatever the flush could not write is dropped here; it would otherwise turn up in the new
  // file.
  buf_.clear();
  nbytes_ = 0;
  auto created = Create(kSeverityName[sev_], now);
  if (!created.ok()) return created.error();
  fd_ = created->fd;
  buf_.reserve(kBufferSize);

  std::tm tm = LocalTime(now);
  std::string header = fmt::format(
      "Log file created at: {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}\n"
      "Running on machine: {}\n"
      "Binary: Built with {} {} for {}/{}\n"
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
      tm.tm_sec, Host(), "gcc", __VERSION__, TargetOS(), TargetArch());
  size_t written = 0;
  errors::Error err = WriteAll(fd_, header, &written);
  nbytes_ += written;
  return err;
}

void SyncBuffer::Write(std::string_view p) {
  // `nbytes_` counts buffered bytes as well as written ones. With a limit of 1000 and 900 bytes so
  // far, a line of 99 stays in this file and one of 100 starts the next. The check is made once,
  // so a line longer than the limit still goes whole into the fresh file.
  if (nbytes_ + p.size() >= MaxSize()) {
    if (errors::Error err = RotateFile(Now()); !err.ok()) {
      logger_->Exit(err);
    }
  }
  errors::Error err;
  size_t written = 0;
  if (fd_ < 0) {
    err = errors::Errno(EBADF);
  } else if (buf_.size() + p.size() <= kBufferSize) {
    buf_.append(p);
    written = p.size();
  } else {
    // The buffered lines go out first to keep the order; then a line as large as the buffer or
    // larger is written directly, and a smaller one starts the emptied buffer.
    err = Flush();
    if (err.ok()) {
      if (p.size() >= kBufferSize) {
        err = WriteAll(fd_, p, &written);
      } else {
        buf_.append(p);
        written = p.size();
      }
    }
  }
  nbytes_ += written;
  if (!err.ok()) logger_->Exit(err);
}

errors::Error Logger::CreateFiles(Severity sev) {
  Clock::time_point now = Now();
  // Runs from `sev` down to INFO and stops at the first file already open, taking those below it
  // to be open as well. After an ERROR line has opened three files, a FATAL one opens only its
  // own. All share one `now`, hence one time stamp.
  for (int s = sev; s >= kInfo && file[s] == nullptr; s--) {
    auto sb = std::make_unique<SyncBuffer>(this, static_cast<Severity>(s));
    if (errors::Error err = sb->RotateFile(now); !err.ok()) return err;
    file[s] = std::move(sb);
  }
  return errors::OK();
}

// Takes no lock itself; code that already holds `mu` must call this and not LockAndFlushAll, which
// would lock the mutex twice.
void Logger::FlushAll() {
  for (int s = kFatal; s >= kInfo; s--) {
    if (file[s] != nullptr) {
      file[s]->Flush().IgnoreError();
      file[s]->Sync().IgnoreError();
    }
  }
}

void Logger::LockAndFlushAll() {
  std::lock_guard<std::mutex> lock(mu);
  FlushAll();
}

void StartFlushDaemon() {
  // Without room for the thread, log files are flushed only as the logger
  // flushes them itself.
  errors::Result<std::thread> daemon = concurrency::StartThread([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Counting from the last due time, not from now, keeps the time a flush takes from shifting
      // the later ones.
      next += kFlushInterval;
      std::this_thread::sleep_until(next);
      Logger::Get().LockAndFlushAll();
    }
  });
  // The loop never returns, so the thread cannot be joined, and destroying a std::thread that is
  // neither joined nor detached ends the process.
  if (daemon.ok()) daemon->detach();
}

// Sends both through the same clean-up as real names, so a test can pass a full host name or a
// name with a backslash. References got from an earlier override are dead afterwards.
void SetHostAndUserForTest(std::string host, std::string user) {
  delete host_override;
  delete user_override;
  host_override = new std::string(ShortHost(host));
  user_override = new std::string(CleanUserName(user));
}

void ResetFilesForTest() {
  Logger& l = Logger::Get();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    // Destroying a SyncBuffer flushes and closes its file; with the slot null, CreateFiles opens a
    // new one.
    for (auto& f : l.file) f.reset();
  }
  std::lock_guard<std::mutex> lock(dirs_mu);
  log_dirs.reset();
}

}  // namespace internal
}  // namespace kelto::log
