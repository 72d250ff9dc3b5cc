/*
 * Reads files and prepares writes for the commands, turning system failures into errors that name
 * the path. Whole-file reads accept regular files alone and check the type both before and after
 * opening, while list files are read as a stream through FdStreamBuf, so that pipes work. The rest
 * checks a download target, picks the default one and sets the write options for configuration
 * files.
 */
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

namespace kelto::cli {
namespace {

// Why the file of `st` is not read whole, or OK for a regular file.
errors::Error CheckReadable(const std::string& path, const struct stat& st) {
  // A directory gets the error that read() itself would give for one, so callers see the system's
  // usual wording.
  if (S_ISDIR(st.st_mode)) return errors::OsError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return errors::Errorf("open {}: not a regular file", path);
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
  // Refills the buffer when the stream has used it up. Both end of file and a failed read return
  // eof, so the caller must look at error() afterwards to tell them apart.
  int_type underflow() override {
    while (true) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      // A signal that interrupts the read before any data arrives is no failure, so the read is
      // tried again.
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
  // A failed stat is not reported here; the open below meets the same path and supplies the error.
  if (::stat(path.c_str(), &st) == 0) RETURN_IF_ERROR(CheckReadable(path, st));
  // Directories are let through so that CheckReadable, which reads the `st` filled in here, words
  // their error.
  ASSIGN_OR_RETURN(int opened, file::OpenRegularFile(
                                   path, &st, file::DirectoryPolicy::kAllow));
  file::ScopedFd fd(opened);
  RETURN_IF_ERROR(CheckReadable(path, st));
  return file::ReadAllWithinLimit(fd.get(), path);
}

errors::Result<std::vector<std::string>> ReadListFile(const std::string& path) {
  file::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return errors::Errorf("os.Open({}): {}", strutils::Quote(path),
                          errors::W(errors::OsError("open", path, errno)));
  }
  FdStreamBuf buf(fd.get());
  std::istream in(&buf);
  errors::Result<std::vector<std::string>> lines =
      strutils::ReaderToLines(in, /*skip_empty=*/true);
  // A read that fails midway looks like a normal end to the line reader, which then returns the
  // lines so far as a success. The saved errno turns that into an error; an error from the reader
  // itself is kept.
  if (lines.ok() && buf.error() != 0) {
    lines = errors::OsError("read", path, buf.error());
  }
  if (!lines.ok()) {
    return errors::Errorf("strutils.ReaderToLines(<file of: {}>): {}",
                          strutils::Quote(path), lines.error());
  }
  return lines;
}

errors::Result<file::Directory> OpenTargetDirectory(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    // Only a missing path gets the friendly text; other failures, such as a denied search
    // permission, keep the system's reason.
    if (errno == ENOENT) {
      return errors::Errorf("the target directory does not exist: {}", target);
    }
    return errors::OsError("stat", target, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return errors::Errorf("the target is not a directory: {}", target);
  }
  return file::Directory::Open(target);
}

file::WriteOptions ConfigFileWriteOptions(std::string temp_prefix,
                                          std::ostream& warn) {
  file::WriteOptions options;
  options.mode = 0600;
  options.sync = true;
  options.follow_links = true;
  options.in_place_when_directory_is_closed = true;
  // The callback captures `warn` by reference, so the stream must outlive the returned options.
  options.in_place_lock_busy = [&warn](const std::string& path) {
    warn << "WARN: waiting for the lock on " << path
         << ", which another process holds\n";
    warn.flush();
  };
  options.temp_prefix = std::move(temp_prefix);
  return options;
}

std::string DefaultTargetDirectory(std::ostream& warn) {
  std::vector<char> buf(PATH_MAX + 1);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too short, so it doubles up to a bound. With a PATH_MAX of 4096
    // the sizes run 4097, 8194 and so on to 1048832, which is past 1 << 20, and a further ERANGE
    // then falls through to the warning.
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
