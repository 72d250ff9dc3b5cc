#include "base/file/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/errors/os_error.h"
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
  thread_local std::mt19937 random(std::random_device{}());
  const int flags = options.readable ? O_RDWR : O_WRONLY;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path =
        InDirectory(dir, std::string(prefix) + std::to_string(random()) +
                             std::string(suffix));
    int fd = internal::CreateRegistered(path, flags, options.mode);
    if (fd >= 0) return TempFile(fd, std::move(path), options.name_in_errors);
    if (errno != EEXIST) {
      return errors::OsError(
          "open",
          options.name_in_errors.empty() ? path : options.name_in_errors,
          errno);
    }
  }
  return errors::OsError(
      "open",
      options.name_in_errors.empty()
          ? InDirectory(dir, std::string(prefix) + "*" + std::string(suffix))
          : options.name_in_errors,
      EEXIST);
}

TempFile::TempFile(int fd, std::string path, std::string name_in_errors)
    : fd_(fd),
      path_(std::move(path)),
      name_in_errors_(std::move(name_in_errors)) {}

TempFile::TempFile(TempFile&& other) noexcept { *this = std::move(other); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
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

errors::Error TempFile::KeepAs(const std::string& final_path, Replace replace) {
  RETURN_IF_ERROR(Close());
  if (internal::MoveRegistered(path_, final_path, replace == Replace::kYes) !=
      0) {
    return errors::OsError2("rename", path_, final_path, errno);
  }
  path_.clear();
  return errors::OK();
}

void TempFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    internal::RemoveRegistered(path_);
    path_.clear();
  }
}

}  // namespace kelto::file
