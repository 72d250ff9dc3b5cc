#include "base/file/write_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/regular_file.h"
#include "base/file/temp_registry.h"

namespace kelto::file {
namespace {

// The file that `path` names once its symbolic links are followed: a
// link's target replaces the link (a relative target is taken from the
// link's directory) until the path is no link, or does not exist yet.
errors::Result<std::string> FollowLinks(std::string path) {
  // As many links as the system follows in one lookup.
  constexpr int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks) return errors::OsError("open", path, ELOOP);
    std::vector<char> target(static_cast<size_t>(st.st_size) + PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return errors::OsError("readlink", path, errno);
    std::string next(target.data(), static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    if (next.empty() || next[0] != '/') {
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
}

// Whether a failure to create a file in a directory means that the
// directory admits no new file.
bool DirectoryClosed(const errors::Error& err) {
  int e = errors::ErrnoOf(err);
  return e == EACCES || e == EPERM || e == EROFS;
}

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
int PWriteAll(const internal::InPlaceCalls& calls, int fd,
              std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = calls.pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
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
InPlaceFailure OverwriteHeldOff(const internal::InPlaceCalls& calls, int fd,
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

constexpr internal::InPlaceCalls kSystemInPlaceCalls = {
    FlockExclusive, ::pwrite, ::ftruncate, ::fsync};

std::atomic<const internal::InPlaceCalls*> in_place_calls =
    &kSystemInPlaceCalls;

// Writes `data` over the existing regular file at `path`, holding the
// file's lock so that in-place writers of one file take turns. The old
// content is read first; any failure afterwards leaves it in the file again
// (or says that it could not).
errors::Error WriteInPlace(const std::string& path, std::string_view data,
                           const WriteOptions& options) {
  const internal::InPlaceCalls& calls = *in_place_calls.load();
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
    internal::HoldOffCleanUp held_off;
    failure = OverwriteHeldOff(calls, fd.get(), old, st.st_mode, data, options);
  }
  if (failure.step == nullptr) return errors::OK();
  errors::Error err = errors::OsError(failure.step, path, failure.error);
  if (failure.restore_step == nullptr) return err;
  return errors::Errorf("{}; the old content could not be put back: {}: {}",
                        errors::W(err), failure.restore_step,
                        errors::ErrnoText(failure.restore_error));
}

// Flushes the directory `dir` (the working directory when empty) to the
// disk, so that a name just moved into it survives a crash.
errors::Error SyncDirectory(const std::string& dir) {
  const std::string name = dir.empty() ? "." : dir;
  int opened = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that this user may not read cannot be synced by it; the
  // new file stands all the same.
  if (opened < 0) return errors::OK();
  ScopedFd fd(opened);
  // EINVAL: a file system that syncs no directories.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return errors::OsError("sync", name, errno);
  }
  return errors::OK();
}

}  // namespace

errors::Error WriteFile(const std::string& path, std::string_view data,
                        const WriteOptions& options) {
  std::string target = path;
  if (options.follow_links) {
    ASSIGN_OR_RETURN(target, FollowLinks(path));
    // A link to a device or FIFO must not get a regular file moved over its
    // target (credentials.yaml -> /dev/null would replace /dev/null).
    if (struct stat st; ::stat(target.c_str(), &st) == 0 &&
                        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return errors::Errorf("open {}: not a regular file", target);
    }
  }
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash);
  if (slash == 0) dir = "/";
  std::string prefix = options.temp_prefix;
  if (prefix.empty()) {
    prefix = "." +
             (slash == std::string::npos ? target : target.substr(slash + 1)) +
             ".";
  }
  TempFileOptions temp_options;
  temp_options.mode = options.mode;
  if (options.errors_name_target) temp_options.name_in_errors = path;

  errors::Result<TempFile> created =
      TempFile::Create(dir, prefix, "", temp_options);
  if (!created.ok()) {
    struct stat st;
    if (options.in_place_when_directory_is_closed &&
        DirectoryClosed(created.error()) && ::lstat(target.c_str(), &st) == 0) {
      return WriteInPlace(target, data, options);
    }
    return created.error();
  }
  TempFile& temp = *created;
  RETURN_IF_ERROR(temp.Write(data));
  if (options.sync) RETURN_IF_ERROR(temp.Sync());
  errors::Error kept = temp.KeepAs(target, options.replace);
  if (!kept.ok() && options.errors_name_target) {
    return errors::OsError("rename", path, errors::ErrnoOf(kept));
  }
  if (kept.ok() && options.sync) return SyncDirectory(dir);
  return kept;
}

errors::Error WriteAll(int fd, std::string_view data, const std::string& name,
                       size_t piece) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), piece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::OsError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::OK();
}

namespace internal {

void SetInPlaceCallsForTesting(const InPlaceCalls* calls) {
  in_place_calls.store(calls != nullptr ? calls : &kSystemInPlaceCalls);
}

}  // namespace internal

errors::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::OK();
    return errors::OsError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MkdirAll(path.substr(0, slash), perm));
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Made by someone else meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return errors::OK();
    }
    return errors::OsError("mkdir", path, e);
  }
  return errors::OK();
}

}  // namespace kelto::file
