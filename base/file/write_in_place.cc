#include "base/file/write_in_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/errors/os_error.h"
#include "base/file/regular_file.h"
#include "base/file/temp_registry.h"
#include "base/text/strutils/duration.h"

namespace kelto::file::internal {
namespace {

// Whether a file of `size` bytes is past the process's file size limit.
// The limit bounds the offset of every write, not the growth of the file:
// even bytes that only replace old ones fail past it (EFBIG), so it is
// checked for the whole content before anything is overwritten.
bool PastSizeLimit(size_t size) {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur;
}

// What went wrong while a file was rewritten in place: the step, as the
// error names it, and the system's error number; and, where putting the
// old content back failed too, the same for that.
struct InPlaceFailure {
  const char* step = nullptr;
  int error = 0;
  const char* restore_step = nullptr;
  int restore_error = 0;
};

// Writes all of `data` at `offset` on. 0, or the system's error number.
int PWriteAll(const InPlaceCalls& calls, int fd, std::string_view data,
              off_t offset) {
  return WriteFully(calls.pwrite, fd, data, offset, SIZE_MAX);
}

// The part of `WriteInPlace` that runs with the clean-up held off, over the
// file's `old` content. It neither allocates nor frees: the guard holds the
// registry's lock, and a signal may have parked another thread inside the
// allocator.
//
// The part of the new content past the old end is written first, so that
// a full disk or quota fails the write before any old byte is overwritten;
// then the rest from the start, then the cut to the new length and the
// sync. A failure on the way puts back the old bytes, length and mode.
InPlaceFailure OverwriteHeldOff(const InPlaceCalls& calls, int fd,
                                std::string_view old, mode_t old_mode,
                                std::string_view data,
                                const WriteOptions& options) {
  if (PastSizeLimit(data.size())) return {"write", EFBIG};
  const bool takes_mode =
      options.in_place_takes_mode && (old_mode & 07777) != options.mode;
  if (takes_mode && ::fchmod(fd, options.mode) != 0) return {"chmod", errno};
  const bool grows = data.size() > old.size();
  // How many bytes from the start may no longer be the old ones.
  size_t touched = 0;
  InPlaceFailure failure;
  if (grows) {
    if (int e = PWriteAll(calls, fd, data.substr(old.size()),
                          static_cast<off_t>(old.size()));
        e != 0) {
      failure = {"write", e};
    }
  }
  if (failure.step == nullptr) {
    touched = std::min(old.size(), data.size());
    if (int e = PWriteAll(calls, fd, data.substr(0, touched), 0); e != 0) {
      failure = {"write", e};
    }
  }
  if (failure.step == nullptr && data.size() < old.size()) {
    if (calls.ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
      failure = {"truncate", errno};
    } else {
      touched = old.size();
    }
  }
  if (failure.step == nullptr && options.sync && calls.fsync(fd) != 0) {
    failure = {"sync", errno};
  }
  if (failure.step == nullptr) return {};

  // The old content back; the error to tell is the first one.
  auto restore_failed = [&failure](const char* step, int error) {
    failure.restore_step = step;
    failure.restore_error = error;
    return failure;
  };
  if (int e = PWriteAll(calls, fd, old.substr(0, touched), 0); e != 0) {
    return restore_failed("write", e);
  }
  if (grows && calls.ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
    return restore_failed("truncate", errno);
  }
  if (takes_mode && ::fchmod(fd, old_mode & 07777) != 0) {
    return restore_failed("chmod", errno);
  }
  if (options.sync && (touched > 0 || grows) && calls.fsync(fd) != 0) {
    return restore_failed("sync", errno);
  }
  return failure;
}

int LetLock() { return 0; }

constexpr InPlaceCalls kSystemInPlaceCalls = {LetLock, ::pwrite, ::ftruncate,
                                              ::fsync};

std::atomic<const InPlaceCalls*> in_place_calls = &kSystemInPlaceCalls;

// How long a writer in place sleeps between two attempts at a lock that
// another process holds: flock waits either without end or not at all.
constexpr std::chrono::milliseconds kLockRetry{50};

// How many times a writer in place opens the file at the path, should it
// find another file there each time once it holds the lock.
constexpr int kMaxOpens = 10;

// Takes the exclusive lock of `fd`, the open file at `path`, waiting until
// `deadline` for another process to let go of it, and telling
// `options.in_place_lock_busy` the first time one holds it (`*told`). Done
// before the clean-up is held off, never under it. A file system that
// keeps no locks (ENOLCK: a network file system without its lock service)
// is written without one, as it was before locks were taken at all.
errors::Error LockExclusive(const InPlaceCalls& calls, int fd,
                            const std::string& path,
                            const WriteOptions& options,
                            std::chrono::steady_clock::time_point deadline,
                            bool* told) {
  while (true) {
    int e = calls.before_lock();
    if (e == 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return errors::OK();
      e = errno;
    }
    if (e == ENOLCK || e == EOPNOTSUPP) return errors::OK();
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return errors::OsError("lock", path, e);
    if (!*told) {
      *told = true;
      if (options.in_place_lock_busy) options.in_place_lock_busy(path);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return errors::Errorf(
          "lock {}: another process holds it (waited {})", path,
          strutils::FormatDuration(options.in_place_lock_wait));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kLockRetry, deadline - now));
  }
}

// Writes `data` over the locked file `fd` at `path`, of status `st`: reads
// the old content, then overwrites it with the clean-up held off.
errors::Error OverwriteLocked(const InPlaceCalls& calls, int fd,
                              const std::string& path, const struct stat& st,
                              std::string_view data,
                              const WriteOptions& options) {
  ASSIGN_OR_RETURN(const std::string old, ReadAllWithinLimit(fd, path));
  InPlaceFailure failure;
  {
    // A file half old, half new would be worse than either: the clean-up
    // on a signal waits until the file is whole again.
    HoldOffCleanUp held_off;
    failure = OverwriteHeldOff(calls, fd, old, st.st_mode, data, options);
  }
  if (failure.step == nullptr) return errors::OK();
  errors::Error err = errors::OsError(failure.step, path, failure.error);
  if (failure.restore_step == nullptr) return err;
  return errors::Errorf("{}; the old content could not be put back: {}: {}",
                        errors::W(err), failure.restore_step,
                        errors::ErrnoText(failure.restore_error));
}

}  // namespace

int WriteFully(ssize_t (*write)(int fd, const void* buf, size_t count,
                                off_t offset),
               int fd, std::string_view data, off_t offset, size_t piece) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), std::min(data.size(), piece), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

errors::Error WriteInPlace(const Directory& dir, const std::string& name,
                           const std::string& path, std::string_view data,
                           const WriteOptions& options) {
  const InPlaceCalls& calls = *in_place_calls.load();
  // One bound for the whole wait, however often the file is opened again.
  const auto deadline =
      std::chrono::steady_clock::now() + options.in_place_lock_wait;
  bool told = false;
  for (int opens = 1;; ++opens) {
    int opened = ::openat(dir.fd(), name.c_str(),
                          O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return errors::OsError("open", path, errno);
    ScopedFd fd(opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return errors::OsError("stat", path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
      return errors::Errorf("open {}: not a regular file", path);
    }
    RETURN_IF_ERROR(
        LockExclusive(calls, fd.get(), path, options, deadline, &told));
    // What another writer left while this one waited.
    if (::fstat(fd.get(), &st) != 0) {
      return errors::OsError("stat", path, errno);
    }
    // Another file moved to the path since the open (by a writer that
    // replaces files whole, say) would leave this one writing to a file
    // that no name leads to any more: the file at the path is opened and
    // locked again instead.
    struct stat at_path;
    if (::fstatat(dir.fd(), name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0 ||
        at_path.st_dev != st.st_dev || at_path.st_ino != st.st_ino) {
      if (opens == kMaxOpens) {
        return errors::Errorf(
            "open {}: replaced by another file each time it was opened ({} "
            "times)",
            path, kMaxOpens);
      }
      continue;
    }
    return OverwriteLocked(calls, fd.get(), path, st, data, options);
  }
}

void SetInPlaceCallsForTesting(const InPlaceCalls* calls) {
  in_place_calls.store(calls != nullptr ? calls : &kSystemInPlaceCalls);
}

}  // namespace kelto::file::internal
