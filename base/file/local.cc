// The local file system: the operating system's operations, unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/os_error.h"
#include "base/file/file.h"
#include "base/file/posix_file.h"

namespace kelto::file {
namespace {

// Adapts a PosixFile to the File interface. The contexts are dropped, so a cancelled one does not
// stop or fail a call here; results and errors pass through as they come.
class LocalFile : public File {
 public:
  explicit LocalFile(std::unique_ptr<internal::PosixFile> f)
      : f_(std::move(f)) {}
  errors::Error Close(const context::Context&) override { return f_->Close(); }
  errors::Result<size_t> Read(const context::Context&, char* buf,
                              size_t n) override {
    return f_->Read(buf, n);
  }
  errors::Result<size_t> ReadAt(const context::Context&, char* buf, size_t n,
                                int64_t off) override {
    return f_->ReadAt(buf, n, off);
  }
  errors::Result<int64_t> Seek(const context::Context&, int64_t off,
                               int whence) override {
    return f_->Seek(off, whence);
  }
  errors::Result<FileInfo> Stat(const context::Context&) override {
    return f_->Stat();
  }
  errors::Result<size_t> Write(const context::Context&,
                               std::string_view data) override {
    return f_->Write(data);
  }

 private:
  // Sole owner of the open file; the Handle owns this object in turn.
  std::unique_ptr<internal::PosixFile> f_;
};

class LocalFileSystem : public FS {
 public:
  errors::Result<Handle> Create(const context::Context& ctx,
                                const std::string& name,
                                const Options& opts) override {
    // O_TRUNC empties an existing file at once, before anything is written. O_RDWR lets the same
    // handle seek back and read what it wrote. The system takes the umask off 0666, so 022 gives
    // 0644.
    return OpenFile(ctx, name, O_RDWR | O_CREAT | O_TRUNC, 0666, opts);
  }
  errors::Result<std::vector<std::string>> Glob(const context::Context&,
                                                const std::string& pattern,
                                                const Options&) override {
    return internal::GlobPattern(pattern);
  }
  errors::Result<Handle> Open(const context::Context& ctx,
                              const std::string& name,
                              const Options& opts) override {
    // Without O_CREAT the permission argument has no effect, hence 0.
    return OpenFile(ctx, name, O_RDONLY, 0, opts);
  }
  errors::Result<Handle> OpenFile(const context::Context&,
                                  const std::string& name, int flags,
                                  mode_t perm, const Options&) override {
    // A failed open returns here with the system's error, so a Handle is only made around an open
    // file.
    ASSIGN_OR_RETURN(auto f, internal::PosixFile::Open(name, flags, perm));
    return Handle(name, std::make_unique<LocalFile>(std::move(f)));
  }
  errors::Error Remove(const context::Context&, const std::string& name,
                       const Options&) override {
    // Files and empty directories share this one call: unlink is tried first, and rmdir only when
    // it fails.
    if (::unlink(name.c_str()) == 0) return errors::OK();
    // Saved now because the rmdir below overwrites errno.
    int unlink_errno = errno;
    if (::rmdir(name.c_str()) == 0) return errors::OK();
    // rmdir of a file says ENOTDIR; then unlink's reason is the real one.
    int e = errno == ENOTDIR ? unlink_errno : errno;
    // For a directory with entries, rmdir's ENOTEMPTY is reported and not unlink's complaint about
    // its kind. For a missing name both calls say ENOENT.
    return errors::OsError("remove", name, e);
  }
  errors::Error Rename(const context::Context&, const std::string& old_path,
                       const std::string& new_path, const Options&) override {
    // An existing file at the new path is replaced in one step. The system refuses to move between
    // mounted file systems (EXDEV), and no copy is attempted instead.
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
      return errors::OsError2("rename", old_path, new_path, errno);
    }
    return errors::OK();
  }
  errors::Result<FileInfo> Stat(const context::Context&,
                                const std::string& name,
                                const Options&) override {
    return internal::StatPath(name);
  }
};

}  // namespace

FS& Local() {
  // Made on the first call and not deleted, so the pointers kept in the registry stay valid until
  // the process ends.
  static LocalFileSystem* fs = new LocalFileSystem();
  return *fs;
}

}  // namespace kelto::file
