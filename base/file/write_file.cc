#include "base/file/write_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// error names it, and the system's error number.
struct InPlaceFailure {
  const char* step = nullptr;
  int error = 0;
};

// The part of `WriteInPlace` that runs with the clean-up held off. It
// neither allocates nor frees: the guard holds the registry's lock, and a
// signal may have parked another thread inside the allocator.
InPlaceFailure OverwriteHeldOff(int fd, off_t old_size, mode_t old_mode,
                                std::string_view data,
                                const WriteOptions& options) {
  if (PastSizeLimit(data.size())) return {"write", EFBIG};
  const off_t size = static_cast<off_t>(data.size());
  // Gives back what the reservation added to the file; the error to tell
  // is the first one.
  auto failed = [&](const char* step, int error) {
    if (size > old_size) {
      [[maybe_unused]] int given_back = ::ftruncate(fd, old_size);
    }
    return InPlaceFailure{step, error};
  };
  if (size > 0) {
    int r;
    do {
      r = ::fallocate(fd, 0, 0, size);
    } while (r != 0 && errno == EINTR);
    // A file system that reserves no space is written all the same.
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      return failed("write", errno);
    }
  }
  if (options.in_place_takes_mode && (old_mode & 07777) != options.mode &&
      ::fchmod(fd, options.mode) != 0) {
    return failed("chmod", errno);
  }
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (size < old_size && ::ftruncate(fd, size) != 0) {
    return {"truncate", errno};
  }
  if (options.sync && ::fsync(fd) != 0) return {"sync", errno};
  return {};
}

// Writes `data` over the existing regular file at `path`. Whatever can be
// foreseen to fail (the size limit, a full disk or quota, the mode) fails
// before the first old byte is overwritten, and the file is cut to its new
// length only once all of it is written.
errors::Error WriteInPlace(const std::string& path, std::string_view data,
                           const WriteOptions& options) {
  int opened =
      ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return errors::OsError("open", path, errno);
  ScopedFd fd(opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errors::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return errors::Errorf("open {}: not a regular file", path);
  }
  InPlaceFailure failure;
  {
    // A file half old, half new would be worse than either: the clean-up
    // on a signal waits until the file is whole again.
    internal::HoldOffCleanUp held_off;
    failure = OverwriteHeldOff(fd.get(), st.st_size, st.st_mode, data, options);
  }
  if (failure.step != nullptr) {
    return errors::OsError(failure.step, path, failure.error);
  }
  return errors::OK();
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
