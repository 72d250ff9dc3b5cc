#include "base/file/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/errors/os_error.h"
#include "base/file/path.h"
#include "base/file/temp_registry.h"
#include "base/file/write_file.h"

namespace kelto::file {
namespace {

constexpr int kNameAttempts = 10000;

std::string InDirectory(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

errors::Result<TempFile> TempFile::Create(const std::string& dir,
                                          std::string_view prefix,
                                          std::string_view suffix,
                                          const TempFileOptions& options) {
  if (prefix.find('/') != std::string_view::npos ||
      suffix.find('/') != std::string_view::npos) {
    return errors::New("pattern contains path separator");
  }
  auto error = [&](const std::string& path, int error_number) {
    return errors::OsError(
        "open", options.name_in_errors.empty() ? path : options.name_in_errors,
        error_number);
  };
  const std::string pattern =
      InDirectory(dir, std::string(prefix) + "*" + std::string(suffix));
  // Searching it is all the file's creation needs, not reading it.
  const int dir_fd =
      ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return error(pattern, errno);
  thread_local std::mt19937 random(std::random_device{}());
  const int flags = options.readable ? O_RDWR : O_WRONLY;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path =
        InDirectory(dir, std::string(prefix) + std::to_string(random()) +
                             std::string(suffix));
    int fd = internal::CreateRegistered(dir_fd, path, flags, options.mode);
    if (fd >= 0) {
      return TempFile(fd, dir_fd, std::move(path), options.name_in_errors);
    }
    if (errno != EEXIST) {
      const int saved = errno;
      ::close(dir_fd);
      return error(path, saved);
    }
  }
  ::close(dir_fd);
  return error(pattern, EEXIST);
}

TempFile::TempFile(int fd, int dir_fd, std::string path,
                   std::string name_in_errors)
    : fd_(fd),
      dir_fd_(dir_fd),
      path_(std::move(path)),
      name_in_errors_(std::move(name_in_errors)) {}

TempFile::TempFile(TempFile&& other) noexcept { *this = std::move(other); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    path_ = std::exchange(other.path_, std::string());
    name_in_errors_ = std::move(other.name_in_errors_);
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

const std::string& TempFile::name() const {
  return name_in_errors_.empty() ? path_ : name_in_errors_;
}

errors::Error TempFile::Write(std::string_view data, size_t piece) {
  return WriteAll(fd_, data, name(), piece);
}

errors::Error TempFile::Sync() {
  if (::fsync(fd_) != 0) return errors::OsError("sync", name(), errno);
  return errors::OK();
}

errors::Error TempFile::Close() {
  if (fd_ < 0) return errors::OK();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return errors::OsError("close", name(), errno);
  return errors::OK();
}

std::pair<int, const char*> TempFile::Destination(
    const std::string& final_path) const {
  // Both up to and with their last "/"; "" is the working directory.
  const size_t name_at = path_.rfind('/') + 1;
  const size_t final_name_at = final_path.rfind('/') + 1;
  const char* final_name = final_path.c_str() + final_name_at;
  if (IsPlainFileName(final_name) &&
      CleanPath(std::string_view(final_path).substr(0, final_name_at)) ==
          CleanPath(std::string_view(path_).substr(0, name_at))) {
    return {dir_fd_, final_name};
  }
  return {AT_FDCWD, final_path.c_str()};
}

errors::Error TempFile::KeepAs(const std::string& final_path, Replace replace) {
  RETURN_IF_ERROR(Close());
  const auto [final_dir_fd, final_name] = Destination(final_path);
  if (internal::MoveRegistered(dir_fd_, final_dir_fd, final_name,
                               replace == Replace::kYes) != 0) {
    return errors::OsError2("rename", path_, final_path, errno);
  }
  path_.clear();
  ::close(std::exchange(dir_fd_, -1));
  return errors::OK();
}

void TempFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    internal::RemoveRegistered(dir_fd_);
    path_.clear();
  }
  // Only once the file is unregistered: another file may be registered
  // under the same number next.
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

}  // namespace kelto::file
