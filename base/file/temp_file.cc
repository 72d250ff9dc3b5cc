#include "base/file/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <utility>

#include "base/errors/os_error.h"
#include "base/file/path.h"
#include "base/file/write_file.h"

namespace kelto::file {
namespace {

constexpr int kNameAttempts = 10000;

// Where the numbers of the names come from: null, at random.
std::atomic<uint32_t (*)()> name_numbers{nullptr};

std::string InDirectory(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// How an error names the temporary files of `dir`, `prefix` and `suffix`
// all: the random number written "*", or as `options` asks.
std::string Pattern(const std::string& dir, std::string_view prefix,
                    std::string_view suffix, const TempFileOptions& options) {
  if (!options.name_in_errors.empty()) return options.name_in_errors;
  return InDirectory(dir, std::string(prefix) + "*" + std::string(suffix));
}

}  // namespace

errors::Result<TempFile> TempFile::Create(const Directory& dir,
                                          std::string_view prefix,
                                          std::string_view suffix,
                                          const TempFileOptions& options) {
  if (prefix.find('/') != std::string_view::npos ||
      suffix.find('/') != std::string_view::npos) {
    return errors::New("pattern contains path separator");
  }
  thread_local std::mt19937 random(std::random_device{}());
  uint32_t (*const numbers)() = name_numbers.load();
  const int flags = options.readable ? O_RDWR : O_WRONLY;
  // Everything the file takes along is allocated before it is opened:
  // an allocation that fails afterwards would leave it open and on disk.
  // Its own share of the directory keeps the descriptor that the registry
  // names it by open for as long as it is registered.
  Directory made_in = dir;
  std::string name_in_errors = options.name_in_errors;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const uint32_t number = numbers != nullptr ? numbers() : random();
    std::string path =
        InDirectory(dir.path(), std::string(prefix) + std::to_string(number) +
                                    std::string(suffix));
    internal::RegistryKey key = 0;
    int fd =
        internal::CreateRegistered(dir.fd(), path, flags, options.mode, &key);
    if (fd >= 0) {
      return TempFile(fd, key, std::move(made_in), std::move(path),
                      std::move(name_in_errors));
    }
    if (errno != EEXIST) {
      return errors::OsError(
          "open", name_in_errors.empty() ? path : name_in_errors, errno);
    }
  }
  return errors::OsError("open", Pattern(dir.path(), prefix, suffix, options),
                         EEXIST);
}

TempFile::TempFile(int fd, internal::RegistryKey key, Directory dir,
                   std::string path, std::string name_in_errors) noexcept
    : fd_(fd),
      key_(key),
      dir_(std::move(dir)),
      path_(std::move(path)),
      name_in_errors_(std::move(name_in_errors)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      key_(std::exchange(other.key_, 0)),
      dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      name_in_errors_(std::move(other.name_in_errors_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    key_ = std::exchange(other.key_, 0);
    // Only now that this file is gone may its directory close.
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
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
  // npos + 1 is 0: a path of one element is its own name.
  const char* final_name = final_path.c_str() + (final_path.rfind('/') + 1);
  if (!IsPlainFileName(final_name)) {
    return errors::OsError2("rename", path_, final_path, EINVAL);
  }
  if (internal::MoveRegistered(key_, final_name, replace == Replace::kYes) !=
      0) {
    return errors::OsError2("rename", path_, final_path, errno);
  }
  key_ = 0;
  return errors::OK();
}

void TempFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (key_ != 0) internal::RemoveRegistered(std::exchange(key_, 0));
}

errors::Result<Directory> OpenTempDirectory(const std::string& dir,
                                            std::string_view prefix,
                                            std::string_view suffix,
                                            const TempFileOptions& options) {
  errors::Result<Directory> opened = Directory::Open(dir);
  if (opened.ok()) return opened;
  return errors::OsError("open", Pattern(dir, prefix, suffix, options),
                         errors::ErrnoOf(opened.error()));
}

namespace internal {

void SetNameNumbersForTesting(uint32_t (*next)()) { name_numbers = next; }

}  // namespace internal

}  // namespace kelto::file
