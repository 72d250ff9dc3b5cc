// File access behind small interfaces, so code can read and write files
// without knowing where they live.
//
// Two file systems exist: the local one (a thin layer over the operating
// system; its errors are the system's, as in "open /p: no such file or
// directory") and "localblob", which imitates an object store on the local
// disk: a file being written goes to a private temporary file and appears
// under its name only when the handle is closed, whole (it is published by
// writing a sibling temporary file and renaming it over the name, so a
// reader never sees a half-written file). Localblob names may be given as
// "file:///abs/path" or "/localblob/abs/path".
//
// Every operation takes a context first and a list of options last; both
// file systems accept and ignore the options.
#ifndef KELTO_BASE_FILE_FILE_H_
#define KELTO_BASE_FILE_FILE_H_

#include <sys/types.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace kelto::file {

using Options = std::vector<std::any>;

struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits as stat(2) gives them
  std::chrono::system_clock::time_point mod_time;
  bool is_dir = false;
};

// An open file. Read and ReadAt return 0 bytes at the end of the file;
// ReadAt may return fewer bytes than asked only at the end.
class File {
 public:
  virtual ~File() = default;
  virtual errors::Error Close(const context::Context& ctx) = 0;
  virtual errors::Result<size_t> Read(const context::Context& ctx, char* buf,
                                      size_t n) = 0;
  virtual errors::Result<size_t> ReadAt(const context::Context& ctx, char* buf,
                                        size_t n, int64_t off) = 0;
  // whence: 0 from the start, 1 from the current offset, 2 from the end.
  virtual errors::Result<int64_t> Seek(const context::Context& ctx, int64_t off,
                                       int whence) = 0;
  virtual errors::Result<FileInfo> Stat(const context::Context& ctx) = 0;
  virtual errors::Result<size_t> Write(const context::Context& ctx,
                                       std::string_view data) = 0;
};

// The same operations bound to one context, for code that expects plain
// reader, writer, seeker and closer operations.
class IO {
 public:
  IO(context::Context ctx, File* file) : ctx_(std::move(ctx)), file_(file) {}
  errors::Error Close() { return file_->Close(ctx_); }
  errors::Result<size_t> Read(char* buf, size_t n) {
    return file_->Read(ctx_, buf, n);
  }
  errors::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) {
    return file_->ReadAt(ctx_, buf, n, off);
  }
  errors::Result<int64_t> Seek(int64_t off, int whence) {
    return file_->Seek(ctx_, off, whence);
  }
  errors::Result<FileInfo> Stat() { return file_->Stat(ctx_); }
  errors::Result<size_t> Write(std::string_view data) {
    return file_->Write(ctx_, data);
  }

 private:
  context::Context ctx_;
  File* file_;  // owned by the handle
};

// What Create, Open and OpenFile return: the name and the open file.
class Handle {
 public:
  Handle(std::string name, std::unique_ptr<File> file)
      : name_(std::move(name)), file_(std::move(file)) {}
  const std::string& Name() const { return name_; }
  File& file() { return *file_; }

  errors::Error Close(const context::Context& ctx) { return file_->Close(ctx); }
  errors::Result<size_t> Read(const context::Context& ctx, char* buf,
                              size_t n) {
    return file_->Read(ctx, buf, n);
  }
  errors::Result<size_t> ReadAt(const context::Context& ctx, char* buf,
                                size_t n, int64_t off) {
    return file_->ReadAt(ctx, buf, n, off);
  }
  errors::Result<int64_t> Seek(const context::Context& ctx, int64_t off,
                               int whence) {
    return file_->Seek(ctx, off, whence);
  }
  errors::Result<FileInfo> Stat(const context::Context& ctx) {
    return file_->Stat(ctx);
  }
  errors::Result<size_t> Write(const context::Context& ctx,
                               std::string_view data) {
    return file_->Write(ctx, data);
  }
  // Valid while the handle lives.
  IO BindIO(const context::Context& ctx) { return IO(ctx, file_.get()); }

 private:
  std::string name_;
  std::unique_ptr<File> file_;
};

class FS {
 public:
  virtual ~FS() = default;
  virtual errors::Result<Handle> Create(const context::Context& ctx,
                                        const std::string& name,
                                        const Options& opts = {}) = 0;
  virtual errors::Result<std::vector<std::string>> Glob(
      const context::Context& ctx, const std::string& pattern,
      const Options& opts = {}) = 0;
  virtual errors::Result<Handle> Open(const context::Context& ctx,
                                      const std::string& name,
                                      const Options& opts = {}) = 0;
  virtual errors::Result<Handle> OpenFile(const context::Context& ctx,
                                          const std::string& name, int flags,
                                          mode_t perm,
                                          const Options& opts = {}) = 0;
  virtual errors::Error Remove(const context::Context& ctx,
                               const std::string& name,
                               const Options& opts = {}) = 0;
  virtual errors::Error Rename(const context::Context& ctx,
                               const std::string& old_path,
                               const std::string& new_path,
                               const Options& opts = {}) = 0;
  virtual errors::Result<FileInfo> Stat(const context::Context& ctx,
                                        const std::string& name,
                                        const Options& opts = {}) = 0;
};

extern const errors::Error ErrUnimplementedMethod;
extern const errors::Error ErrSameSystemOnly;

// The registry: "default" (local) and "localblob" by name; nullptr else.
FS* RegisteredFileSystem(std::string_view name);
// The file system for names starting with a protocol prefix ("file:///"
// is localblob); nullptr when none.
FS* ProtocolRewrite(std::string_view prefix);
// Names of object stores known to exist elsewhere ("gcs").
bool IsWellKnownFileSystem(std::string_view name);

FS& Local();
FS& LocalBlob();

// Runs `step`, then `close` in every case, keeping both errors: both failed
// gives "closing <name>: <close error>, while propagating error: <step
// error>" (the step's error stays reachable); only closing failed gives
// "closing <name>: <close error>".
errors::Error WithClose(std::string_view name,
                        const std::function<errors::Error()>& close,
                        const std::function<errors::Error()>& step);

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_FILE_H_
