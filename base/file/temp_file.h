// A temporary file on its way to a final name.
//
// A `TempFile` is created exclusively in an open directory (directory.h)
// under a name made of a prefix, a random decimal number and a suffix,
// registered so that a signal removes it (temp_registry.h), written, and
// then either kept under its final name in the same directory or
// discarded; it is discarded when it goes out of scope without having
// been kept. It is made, kept and removed through the directory's
// descriptor, which it holds open until then, however soon the Directory
// it was made through goes (the files of one directory share that one
// descriptor): a directory moved meanwhile, another one or a link
// put in its place, keeps the file under its temporary or its final name,
// and nothing is made or left behind through the new path. Keeping never
// replaces a file that exists under the final name unless asked to, so
// two writers of one name cannot silently overwrite each other.
//
//   ASSIGN_OR_RETURN(file::TempFile temp,
//                    file::TempFile::Create(dir, "_inprogress", "_" + name));
//   RETURN_IF_ERROR(temp.Write(data));
//   RETURN_IF_ERROR(
//       temp.KeepAs(file::JoinPath(dir.path(), name), file::Replace::kNo));
#ifndef KELTO_BASE_FILE_TEMP_FILE_H_
#define KELTO_BASE_FILE_TEMP_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/file/directory.h"
#include "base/file/temp_registry.h"

namespace kelto::file {

enum class Replace {
  kNo,   // a file under the final name stays; keeping fails with EEXIST
  kYes,  // a file under the final name is replaced
};

struct TempFileOptions {
  // Permissions of the new file, before the process's file-creation mask.
  mode_t mode = 0600;
  // Opened for reading too, not only for writing.
  bool readable = false;
  // The name that errors give for the file; its own path when empty (a
  // caller whose user never sees the temporary name names the final file).
  std::string name_in_errors;
};

class TempFile {
 public:
  // Creates "<prefix><random number><suffix>" in `dir` exclusively (never
  // an existing file, never through a link); a name already taken is
  // tried again with another number. The file's path is the name joined
  // to `dir.path()` by a "/". Fails with "pattern contains path separator"
  // when `prefix` or `suffix` holds a "/", else with the system error of
  // the open ("open <path>: <reason>", the path "<dir>/<prefix>*<suffix>"
  // when every number was taken).
  static errors::Result<TempFile> Create(const Directory& dir,
                                         std::string_view prefix,
                                         std::string_view suffix,
                                         const TempFileOptions& options = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Discards the file unless it was kept.
  ~TempFile();

  // The descriptor, or -1 once closed.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data` in pieces of at most `piece` bytes. Fails with
  // "write <name>: <reason>".
  errors::Error Write(std::string_view data, size_t piece = SIZE_MAX);
  // Flushes the content to the disk: "sync <name>: <reason>".
  errors::Error Sync();
  // Closes the descriptor: "close <name>: <reason>". Closing twice does
  // nothing.
  errors::Error Close();

  // Closes the file if it is open and moves it to its final name in the
  // directory it was made in, wherever that directory is now: the last
  // element of `final_path`, a path of a file in that directory, which
  // errors show whole. Fails with the error of the close, or "rename
  // <path> <final path>: <reason>" (the reason "file exists" when
  // `replace` is kNo and the name is taken, which errors::IsExist tells;
  // "invalid argument" when the last element is no plain file name); the
  // file stays temporary then (temp_registry.h tells what a file system
  // that cannot rename without replacing leaves).
  errors::Error KeepAs(const std::string& final_path, Replace replace);

  // Closes and removes the file, unless it was kept. Done by the
  // destructor too.
  void Discard();

 private:
  TempFile(int fd, internal::RegistryKey key, Directory dir, std::string path,
           std::string name_in_errors) noexcept;
  const std::string& name() const;

  int fd_ = -1;
  internal::RegistryKey key_ = 0;  // 0 once kept or discarded
  // Where it was made: held at least as long as it is registered, the
  // registry naming it by this descriptor.
  Directory dir_;
  std::string path_;
  std::string name_in_errors_;
};

// Opens the directory at `dir` (directory.h) for the temporary files that
// TempFile::Create makes there from `prefix` and `suffix`: for a writer of
// one file named by its path. Fails with "open <dir>/<prefix>*<suffix>:
// <reason>" (`options.name_in_errors` for the path when set), naming the
// files that could not be made.
errors::Result<Directory> OpenTempDirectory(
    const std::string& dir, std::string_view prefix, std::string_view suffix,
    const TempFileOptions& options = {});

namespace internal {

// Makes TempFile::Create take the numbers of its names from `next`
// instead of drawing them at random, so that a test can have it draw a
// name that is taken; at random again when null.
void SetNameNumbersForTesting(uint32_t (*next)());

}  // namespace internal

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_TEMP_FILE_H_
