#include "base/file/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/path.h"
#include "base/file/regular_file.h"
#include "base/file/write_in_place.h"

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

// write(2) in the shape of pwrite(2): at the file's position, whatever the
// offset.
ssize_t WriteAtPosition(int fd, const void* buf, size_t count, off_t) {
  return ::write(fd, buf, count);
}

// Flushes the directory `dir` to the disk, so that a name just moved into
// it survives a crash. The descriptor that names its files cannot be
// synced itself; the directory is opened again through it.
errors::Error SyncDirectory(const Directory& dir) {
  int opened = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that this user may not read cannot be synced by it; the
  // new file stands all the same.
  if (opened < 0) return errors::OK();
  ScopedFd fd(opened);
  // EINVAL: a file system that syncs no directories.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return errors::OsError("sync", dir.path().empty() ? "." : dir.path(),
                           errno);
  }
  return errors::OK();
}

// The start of the name of the temporary file for `name`.
std::string TempPrefix(const WriteOptions& options, const std::string& name) {
  if (!options.temp_prefix.empty()) return options.temp_prefix;
  std::string prefix = ".";
  prefix += name;
  prefix += '.';
  return prefix;
}

// The options of the temporary file for the file at `path`.
TempFileOptions TempOptions(const WriteOptions& options,
                            const std::string& path) {
  TempFileOptions temp_options;
  temp_options.mode = options.mode;
  if (options.errors_name_target) temp_options.name_in_errors = path;
  return temp_options;
}

// Writes `data` to the file `name` in `dir`, which `path` names as the
// caller gave it and `target` once its links are followed.
errors::Error WriteIn(const Directory& dir, const std::string& name,
                      const std::string& path, const std::string& target,
                      std::string_view data, const WriteOptions& options) {
  errors::Result<TempFile> created = TempFile::Create(
      dir, TempPrefix(options, name), "", TempOptions(options, path));
  if (!created.ok()) {
    struct stat st;
    if (options.in_place_when_directory_is_closed &&
        DirectoryClosed(created.error()) &&
        ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return internal::WriteInPlace(dir, name, target, data, options);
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
  // The directory: the part before the last "/" ("/" itself for a file
  // at the root), or the working directory, "".
  std::string dir;
  std::string name = target;
  if (const size_t slash = target.rfind('/'); slash != std::string::npos) {
    dir = target.substr(0, std::max<size_t>(slash, 1));
    name = target.substr(slash + 1);
  }
  ASSIGN_OR_RETURN(Directory opened,
                   OpenTempDirectory(dir, TempPrefix(options, name), "",
                                     TempOptions(options, path)));
  return WriteIn(opened, name, path, target, data, options);
}

errors::Error WriteFile(const Directory& dir, const std::string& name,
                        std::string_view data, const WriteOptions& options) {
  const std::string path = JoinPath(dir.path(), name);
  return WriteIn(dir, name, path, path, data, options);
}

errors::Error WriteAll(int fd, std::string_view data, const std::string& name,
                       size_t piece) {
  int e = internal::WriteFully(WriteAtPosition, fd, data, 0, piece);
  return e == 0 ? errors::OK() : errors::OsError("write", name, e);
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
