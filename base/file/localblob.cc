// The localblob file system: an object store imitated on the local disk.
// A written file lives in a private temporary directory until its handle
// is closed; then it is copied to a sibling temporary file of the
// destination, which is renamed over the destination, so the destination
// is never seen half-written or truncated.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/errors/base_error.h"
#include "base/errors/os_error.h"
#include "base/file/file.h"
#include "base/file/posix_file.h"
#include "base/file/temp_file.h"
#include "base/file/write_file.h"
#include "base/log/log.h"
#include "base/text/strutils/quote.h"

namespace kelto::file {
namespace {

using strutils::Quote;

// "file:///p" becomes "/p"; otherwise one leading "/localblob" goes.
std::string Trim(std::string_view name) {
  if (name.starts_with("file:///")) return std::string(name.substr(7));
  // The prefix has 10 characters: "/localblob/a" becomes "/a", and "/localblob" alone becomes
  // empty.
  if (name.starts_with("/localblob")) return std::string(name.substr(10));
  return std::string(name);
}

// The parent of a path: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". The root needs its
// own case, since cutting at slash 0 would leave an empty string.
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last element: "/a/b" gives "b", and a path ending in a slash gives an empty string.
std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; used as it is, it would put the temporary directories under
  // "/".
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// The temporary file of a write handle and its directory.
struct BlobTemp {
  // Stays open from Create until CleanUp, also while Publish reads the same path through a second
  // descriptor.
  std::unique_ptr<internal::PosixFile> file;
  std::string path;
  std::string dir;

  // Closes and removes the temporary file and its directory; the first
  // failure is logged, as no caller is left to receive it.
  void CleanUp() {
    // The steps form one else-if chain, so the first failure ends the clean-up. Their order
    // matters: rmdir only works once the file has been unlinked from the directory.
    errors::Error err;
    if (errors::Error e = file->Close(); !e.ok()) {
      err = errors::Newf(
          "closing temp file {} from file.Create() because context is "
          "finished: {}",
          Quote(path), errors::W(e));
    } else if (::unlink(path.c_str()) != 0) {
      err = errors::Newf(
          "removing temp file {} from file.Create() because context is "
          "finished: {}",
          Quote(path), errors::W(errors::OsError("remove", path, errno)));
    } else if (::rmdir(dir.c_str()) != 0) {
      err = errors::Newf(
          "removing temp directory that contained temp file {} from "
          "file.Create() because context is finished: {}",
          Quote(path), errors::W(errors::OsError("remove", dir, errno)));
    }
    if (!err.ok()) log::Errorf("cleaning up temp directory and file: {}", err);
  }
};

// Copies `src` into `dst` from the start; `written` counts the bytes.
errors::Error CopyAll(internal::PosixFile& src, TempFile& dst,
                      int64_t* written) {
  char buf[64 * 1024];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, src.Read(buf, sizeof(buf)));
    // Zero bytes mean the end of the file, not a short read. With full reads, 100,000 bytes arrive
    // as 65,536, then 34,464, then 0.
    if (n == 0) return errors::OK();
    // Returns before the count is raised, so the total in the caller's message covers only chunks
    // whose write succeeded.
    RETURN_IF_ERROR(dst.Write(std::string_view(buf, n)));
    *written += static_cast<int64_t>(n);
  }
}

// One class for two kinds of handle. A read handle has read_file_ set and works on the named file
// directly. A write handle has temp_ set, and its destination is untouched until Close publishes
// it. readable_ tells which pointer may be used.
class LocalBlobFile : public File {
 public:
  // A read handle over an opened file.
  LocalBlobFile(std::string name, std::unique_ptr<internal::PosixFile> f)
      : name_(std::move(name)), read_file_(std::move(f)), readable_(true) {}

  // A write handle over a temporary file, cleaned up when `ctx` ends or the
  // handle is published.
  LocalBlobFile(std::string name, std::shared_ptr<BlobTemp> temp,
                const context::Context& ctx)
      : name_(std::move(name)),
        temp_(std::move(temp)),
        readable_(false),
        signal_(ctx.WithCancel()) {
    // The callback gets its own reference to the temporary file and does not capture this, so what
    // it removes stays alive even when the handle is already gone.
    std::shared_ptr<BlobTemp> t = temp_;
    cleanup_ = signal_.OnDone([t] { t->CleanUp(); });
  }

  ~LocalBlobFile() override {
    // A handle dropped without publishing leaves nothing behind.
    if (!readable_) signal_.Cancel();
  }

  // For a write handle this is where the data reaches its name, so a caller must check the result:
  // successful writes alone publish nothing. After a failed attempt published_ is still false, and
  // another Close tries again if the temporary file is still there.
  errors::Error Close(const context::Context& ctx) override {
    if (readable_) return read_file_->Close();
    if (published_) return errors::New("localblob: file is already closed");
    return Publish(ctx);
  }

  errors::Result<size_t> Read(const context::Context&, char* buf,
                              size_t n) override {
    return file().Read(buf, n);
  }
  errors::Result<size_t> ReadAt(const context::Context&, char* buf, size_t n,
                                int64_t off) override {
    return file().ReadAt(buf, n, off);
  }
  errors::Result<int64_t> Seek(const context::Context&, int64_t off,
                               int whence) override {
    // Without seeking, the bytes of a write handle lie in the order of the Write calls.
    if (!readable_) {
      return errors::New("localblob cannot seek within non-readable file");
    }
    return read_file_->Seek(off, whence);
  }
  errors::Result<FileInfo> Stat(const context::Context&) override {
    if (!readable_) return errors::New("localblob cannot Stat a writable file");
    return read_file_->Stat();
  }
  errors::Result<size_t> Write(const context::Context&,
                               std::string_view data) override {
    return file().Write(data);
  }

 private:
  // Picks the file by kind without checking the direction. A Read on a write handle reaches a
  // descriptor opened O_WRONLY, and a Write on a read handle one opened O_RDONLY, so the refusal
  // comes from the system.
  internal::PosixFile& file() { return readable_ ? *read_file_ : *temp_->file; }

  errors::Error Publish(const context::Context&) {
    // Opens the temporary file anew: the writing descriptor cannot read, and a new one starts at
    // offset 0. The lambda puts its message around the error before the macro returns it.
    ASSIGN_OR_RETURN(
        auto reader,
        [&]() -> errors::Result<std::unique_ptr<internal::PosixFile>> {
          auto r = internal::PosixFile::Open(temp_->path, O_RDONLY, 0);
          if (!r.ok()) {
            return errors::Newf("opening temp file for reading: {}",
                                errors::W(r.error()));
          }
          return std::move(*r);
        }());
    errors::Error err = PublishFrom(*reader);
    // Only logged, because by now the copy has succeeded or failed and err alone decides the
    // result.
    if (errors::Error e = reader->Close(); !e.ok()) {
      log::Errorf("Closing temp file opened for reading: {}", e);
    }
    if (!err.ok()) return err;
    published_ = true;
    // Must follow the copy, since it deletes the source. On the failures above it is not reached,
    // and the temporary file stays until a later Close, the destructor or the end of the context.
    signal_.Cancel();  // runs the clean-up
    return errors::OK();
  }

  errors::Error PublishFrom(internal::PosixFile& reader) {
    std::string dest = Trim(name_);
    // Parents are made on demand, so a name such as "/a/b/c" can be written when "/a/b" does not
    // exist yet.
    if (errors::Error e = MkdirAll(Dir(dest), 0755); !e.ok()) {
      return errors::Newf("creating any parent dirs needed for {}: {}",
                          Quote(name_), errors::W(e));
    }
    // For "/a/b/c" the prefix is ".c.tmp-" inside "/a/b". Being in the destination's own directory
    // keeps the final rename within one file system; the private temporary directory may be on
    // another, where a rename would fail with EXDEV.
    const std::string prefix = "." + Base(dest) + ".tmp-";
    TempFileOptions options;
    // The private file is 0600 and its mode is not copied; the published file gets its permissions
    // from this value.
    options.mode = 0666;
    errors::Result<Directory> dir = OpenTempDirectory(Dir(dest), prefix, "");
    // A directory that failed to open hands its error on to dst, so the one check below covers
    // both failures.
    errors::Result<TempFile> dst =
        dir.ok() ? TempFile::Create(*dir, prefix, "", options) : dir.error();
    if (!dst.ok()) {
      return errors::Newf("opening destination file for writing: {}",
                          errors::W(dst.error()));
    }
    int64_t written = 0;
    // Copy, sync and close must all succeed before the file gets its final name. A failed close
    // counts as a failed publish too, because it can report a write error.
    errors::Error err = WithClose(
        "dst", [&] { return dst->Close(); },
        [&]() -> errors::Error {
          errors::Error e = CopyAll(reader, *dst, &written);
          // Synced before the rename, so the final name is not given to data that the system has
          // yet to write out.
          if (e.ok()) e = dst->Sync();
          if (!e.ok()) {
            return errors::Newf(
                "copying temp file to destination file ({} bytes written): {}",
                written, errors::W(e));
          }
          return errors::OK();
        });
    // Leaving here keeps a partial copy from replacing the destination, which still has its
    // earlier content.
    if (!err.ok()) return err;
    // The file left behind on failure is removed with `dst`.
    if (errors::Error e = dst->KeepAs(dest, Replace::kYes); !e.ok()) {
      return errors::Newf("renaming temp file to destination file: {}",
                          errors::W(e));
    }
    return errors::OK();
  }

  std::string name_;
  std::unique_ptr<internal::PosixFile> read_file_;  // read handles
  std::shared_ptr<BlobTemp> temp_;                  // write handles
  bool readable_;
  // Set only after a complete publish; from then on Close reports an error.
  bool published_ = false;
  // Derived from the caller's context, so that its end reaches the clean-up, while cancelling this
  // one leaves the caller's running.
  context::Context signal_;
  // Declared after signal_ and therefore destroyed before it; the destructor's body cancels while
  // both still exist.
  context::DoneCallback cleanup_;
};

class LocalBlobFileSystem : public FS {
 public:
  errors::Result<Handle> Create(const context::Context& ctx,
                                const std::string& name,
                                const Options&) override {
    std::string dest = Trim(name);
    std::string dir = TempRoot() + "/localblobXXXXXX";
    // Replaces the X's in place, hence the writable data(); afterwards dir holds the real name.
    // The directory is made with mode 0700, so other users cannot enter it.
    if (mkdtemp(dir.data()) == nullptr) {
      return errors::Newf("creating temp dir: {}",
                          errors::W(errors::OsError("mkdirtemp", dir, errno)));
    }
    auto temp = std::make_shared<BlobTemp>();
    temp->dir = dir;
    // Keeps the last element of the destination; the fresh directory around it prevents clashes
    // between handles writing the same name.
    temp->path = dir + "/" + Base(dest);
    auto f = internal::PosixFile::Open(temp->path, O_WRONLY | O_CREAT | O_EXCL,
                                       0600);
    if (!f.ok()) {
      return errors::Newf("opening temp file: {}", errors::W(f.error()));
    }
    temp->file = std::move(*f);
    // The handle carries the trimmed name, whereas Open below keeps the name as it was given.
    return Handle(dest, std::make_unique<LocalBlobFile>(dest, temp, ctx));
  }

  errors::Result<std::vector<std::string>> Glob(const context::Context&,
                                                const std::string& pattern,
                                                const Options&) override {
    std::string p = Trim(pattern);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return internal::GlobPattern(p.empty() ? "*" : p == "/" ? "/*" : p + "/*");
  }

  errors::Result<Handle> Open(const context::Context&, const std::string& name,
                              const Options&) override {
    // Reads the named file itself without a temporary copy. A publish during the read renames a
    // new file over the name, and this descriptor stays on the old one.
    ASSIGN_OR_RETURN(auto f,
                     internal::PosixFile::Open(Trim(name), O_RDONLY, 0));
    return Handle(name, std::make_unique<LocalBlobFile>(name, std::move(f)));
  }

  errors::Result<Handle> OpenFile(const context::Context&, const std::string&,
                                  int, mode_t, const Options&) override {
    // Fails whatever the flags; writing goes through Create and reading through Open.
    return errors::New("localblob: OpenFile is not supported on GCS");
  }

  errors::Error Remove(const context::Context& ctx, const std::string& name,
                       const Options& opts) override {
    // Inherits the local rules, so an empty directory can be removed as well.
    return Local().Remove(ctx, Trim(name), opts);
  }

  errors::Error Rename(const context::Context& ctx, const std::string& old_path,
                       const std::string& new_path,
                       const Options& opts) override {
    // Each name is trimmed by itself, so the two may use different forms.
    return Local().Rename(ctx, Trim(old_path), Trim(new_path), opts);
  }

  errors::Result<FileInfo> Stat(const context::Context&,
                                const std::string& name,
                                const Options&) override {
    return internal::StatPath(Trim(name));
  }
};

}  // namespace

FS& LocalBlob() {
  // A single instance that is not deleted, so the registry's pointer to it and comparisons by
  // address hold until exit.
  static LocalBlobFileSystem* fs = new LocalBlobFileSystem();
  return *fs;
}

}  // namespace kelto::file
