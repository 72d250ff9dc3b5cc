#include "base/file/write_in_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/errors/os_error.h"
#include "base/file/regular_file.h"
#include "base/file/temp_registry.h"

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

int FlockExclusive(int fd) { return ::flock(fd, LOCK_EX); }

constexpr InPlaceCalls kSystemInPlaceCalls = {FlockExclusive, ::pwrite,
                                              ::ftruncate, ::fsync};

std::atomic<const InPlaceCalls*> in_place_calls = &kSystemInPlaceCalls;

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

errors::Error WriteInPlace(const std::string& path, std::string_view data,
                           const WriteOptions& options) {
  const InPlaceCalls& calls = *in_place_calls.load();
  int opened =
      ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return errors::OsError("open", path, errno);
  ScopedFd fd(opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errors::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return errors::Errorf("open {}: not a regular file", path);
  }
  // Waited for before the clean-up is held off, never under it. A file
  // system that keeps no locks (ENOLCK: a network file system without its
  // lock service) is written without one, as it was before locks were
  // taken at all.
  while (calls.lock(fd.get()) != 0) {
    if (errno == ENOLCK || errno == EOPNOTSUPP) break;
    if (errno != EINTR) return errors::OsError("lock", path, errno);
  }
  // What another writer left while this one waited.
  if (::fstat(fd.get(), &st) != 0) return errors::OsError("stat", path, errno);
  ASSIGN_OR_RETURN(const std::string old, ReadAllWithinLimit(fd.get(), path));
  InPlaceFailure failure;
  {
    // A file half old, half new would be worse than either: the clean-up
    // on a signal waits until the file is whole again.
    HoldOffCleanUp held_off;
    failure = OverwriteHeldOff(calls, fd.get(), old, st.st_mode, data, options);
  }
  if (failure.step == nullptr) return errors::OK();
  errors::Error err = errors::OsError(failure.step, path, failure.error);
  if (failure.restore_step == nullptr) return err;
  return errors::Errorf("{}; the old content could not be put back: {}: {}",
                        errors::W(err), failure.restore_step,
                        errors::ErrnoText(failure.restore_error));
}

void SetInPlaceCallsForTesting(const InPlaceCalls* calls) {
  in_place_calls.store(calls != nullptr ? calls : &kSystemInPlaceCalls);
}

}  // namespace kelto::file::internal
