// A temporary file on its way to a final name.
//
// A `TempFile` is created exclusively in a directory under a name made of a
// prefix, a random decimal number and a suffix, registered so that a
// signal removes it (temp_registry.h), written, and then either kept under
// its final name or discarded; it is discarded when it goes out of scope
// without having been kept. It holds its directory open until then (one
// descriptor more than its own) and is made, kept and removed through it:
// a directory moved meanwhile, another one or a link put in its place,
// keeps the file under its temporary or its final name, and nothing is
// made or left behind through the new path. Keeping never replaces a file
// that exists under the final name unless asked to, so two writers of one
// name cannot silently overwrite each other.
//
//   ASSIGN_OR_RETURN(file::TempFile temp,
//                    file::TempFile::Create(dir, "_inprogress", "_" + name));
//   RETURN_IF_ERROR(temp.Write(data));
//   RETURN_IF_ERROR(temp.KeepAs(dir + "/" + name, file::Replace::kNo));
#ifndef KELTO_BASE_FILE_TEMP_FILE_H_
#define KELTO_BASE_FILE_TEMP_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"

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
  // Creates "<dir>/<prefix><random number><suffix>" exclusively (never an
  // existing file, never through a link); a name already taken is tried
  // again with another number. Fails with "pattern contains path
  // separator" when `prefix` or `suffix` holds a "/", else with the system
  // error of the open ("open <path>: <reason>", the path
  // "<dir>/<prefix>*<suffix>" where the directory itself cannot be opened).
  static errors::Result<TempFile> Create(const std::string& dir,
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

  // Closes the file if it is open and moves it to `final_path`. A final
  // path in the directory that Create was given (the part before its last
  // "/" names it by lexical rules, as CleanPath compares paths) names the
  // file in that directory as it was opened then, wherever it is now; any
  // other final path is taken as it leads now, from the working directory.
  // Fails with the error of the close, or "rename <path> <final path>:
  // <reason>" (the reason "file exists" when `replace` is kNo and the name is
  // taken, which errors::IsExist tells); the file stays temporary then
  // (temp_registry.h tells what a file system that cannot rename without
  // replacing leaves).
  errors::Error KeepAs(const std::string& final_path, Replace replace);

  // Closes and removes the file, unless it was kept. Done by the
  // destructor too.
  void Discard();

 private:
  TempFile(int fd, int dir_fd, std::string path, std::string name_in_errors);
  const std::string& name() const;
  // The directory descriptor and the name to move the file to
  // `final_path` by.
  std::pair<int, const char*> Destination(const std::string& final_path) const;

  int fd_ = -1;
  int dir_fd_ = -1;   // the directory, open while the file is temporary
  std::string path_;  // empty once kept or discarded
  std::string name_in_errors_;
};

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_TEMP_FILE_H_
