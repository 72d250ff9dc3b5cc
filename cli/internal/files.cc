#include "cli/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <streambuf>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/regular_file.h"
#include "base/text/strutils/lines.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/temp_files.h"

namespace kelto::cli {
namespace {

errors::Error SystemError(const char* op, const std::string& path, int e) {
  return errors::OsError(op, path, e);
}

// Why the file of `st` is not read whole, or OK for a regular file.
errors::Error CheckReadable(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return SystemError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return errors::Errorf("open {}: not a regular file", path);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxReadFileSize) {
    return errors::Errorf("read {}: larger than 16 MiB", path);
  }
  return errors::OK();
}

// A stream buffer over a descriptor that keeps the system's reason of a
// failed read, which std::ifstream loses.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}
  // errno of the failed read, or 0.
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    while (true) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) return traits_type::eof();
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(buf_[0]);
    }
  }

 private:
  int fd_;
  int error_ = 0;
  char buf_[16 * 1024];
};

}  // namespace

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  // Looking first keeps devices from being opened at all; the check on the
  // descriptor below is the one that counts (the path may change between).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) RETURN_IF_ERROR(CheckReadable(path, st));
  ASSIGN_OR_RETURN(int opened, file::OpenRegularFile(
                                   path, &st, file::DirectoryPolicy::kAllow));
  file::ScopedFd fd(opened);
  RETURN_IF_ERROR(CheckReadable(path, st));
  ASSIGN_OR_RETURN(std::string out,
                   file::ReadAll(fd.get(), path, kMaxReadFileSize + 1));
  // The file may have grown since it was looked at.
  if (out.size() > kMaxReadFileSize) {
    return errors::Errorf("read {}: larger than 16 MiB", path);
  }
  return out;
}

errors::Result<std::vector<std::string>> ReadListFile(const std::string& path) {
  file::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return errors::Errorf("os.Open({}): {}", strutils::Quote(path),
                          errors::W(SystemError("open", path, errno)));
  }
  FdStreamBuf buf(fd.get());
  std::istream in(&buf);
  errors::Result<std::vector<std::string>> lines =
      strutils::ReaderToLines(in, /*skip_empty=*/true);
  if (lines.ok() && buf.error() != 0) {
    lines = SystemError("read", path, buf.error());
  }
  if (!lines.ok()) {
    return errors::Errorf("strutils.ReaderToLines(<file of: {}>): {}",
                          strutils::Quote(path), lines.error());
  }
  return lines;
}

// Creates `dir` and its missing parents with `mode` (before the umask).
errors::Error MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::OK();
    return SystemError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MakeDirs(dir.substr(0, slash), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return SystemError("mkdir", dir, errno);
  }
  return errors::OK();
}

// The file that `path` names once its symbolic links are followed: a
// link's target replaces the link (a relative target is taken from the
// link's directory) until the path is no link, or does not exist yet.
errors::Result<std::string> FollowLinks(std::string path) {
  // As many links as the system follows in one lookup.
  constexpr int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks) return SystemError("open", path, ELOOP);
    std::vector<char> target(static_cast<size_t>(st.st_size) + PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return SystemError("readlink", path, errno);
    std::string next(target.data(), static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    if (next.empty() || next[0] != '/') {
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
}

// Writes `data` to a new temporary file beside `path` (mode 0600), flushes
// it to disk and renames it over `path`, so that `path` holds either the
// old or the new content, never a part of it. When `path` is a symbolic
// link, the file it points to is the one replaced and the link stays.
errors::Error WriteFileAtomically(const std::string& link_path,
                                  const std::string& data,
                                  const std::string& temp_prefix) {
  ASSIGN_OR_RETURN(const std::string path, FollowLinks(link_path));
  // A link to a device or FIFO must not get a regular file renamed over
  // its target (credentials.yaml -> /dev/null would replace /dev/null).
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
                      !S_ISDIR(st.st_mode)) {
    return errors::Errorf("open {}: not a regular file", path);
  }
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string tmpl =
      (dir == "." && slash == std::string::npos ? "" : dir + "/") +
      temp_prefix + ".XXXXXX";
  int fd = tempfiles::CreateFromTemplate(&tmpl);
  if (fd < 0) return SystemError("open", tmpl, errno);
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    tempfiles::Remove(tmpl);
    return SystemError(op, tmpl, e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    tempfiles::Remove(tmpl);
    return SystemError("close", tmpl, e);
  }
  if (tempfiles::RenameToFinal(tmpl, path) != 0) {
    int e = errno;
    tempfiles::Remove(tmpl);
    return SystemError("rename", path, e);
  }
  return errors::OK();
}

std::string DefaultTargetDirectory(std::ostream& warn) {
  std::vector<char> buf(PATH_MAX + 1);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    warn << "Failed to get working directory (pwd): getwd: "
         << errors::ErrnoText(errno)
         << "\nUsing \".\" as target_directory default instead.\n";
    warn.flush();
    return ".";
  }
  return std::string(buf.data());
}

}  // namespace kelto::cli
