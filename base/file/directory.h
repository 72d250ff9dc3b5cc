// An open directory, for the commands that write several files into one.
//
// A `Directory` is opened once by its path and then names its files for
// every step: each existence check, temporary file, move to a final name
// and removal, the removal of temporary files on a signal included, goes
// through its one descriptor. A directory moved meanwhile (or replaced by
// another, or by a link) keeps every file together, and nothing is made
// through the new path; and a command takes one descriptor for its
// directory however many files it has in flight. Copies share that
// descriptor, which closes with the last of them, and each temporary file
// made in the directory holds one: however soon the Directory goes, the
// descriptor that a file is kept or removed through (on a signal too)
// still names the directory it was made in, never another one opened
// since under the same number.
//
//   ASSIGN_OR_RETURN(file::Directory dir, file::Directory::Open(target));
//   ASSIGN_OR_RETURN(file::TempFile temp,
//                    file::TempFile::Create(dir, "_inprogress", "_" + name));
#ifndef KELTO_BASE_FILE_DIRECTORY_H_
#define KELTO_BASE_FILE_DIRECTORY_H_

#include <memory>
#include <string>
#include <utility>

#include "base/errors/error.h"

namespace kelto::file {

class Directory {
 public:
  // Opens the directory at `path` (the working directory when empty),
  // following links; searching it is all that its files need, not reading
  // it. Fails with "open <path>: <reason>" ("not a directory" for another
  // kind of file).
  static errors::Result<Directory> Open(const std::string& path);

  // The descriptor (O_PATH: for the *at calls only), -1 once moved from.
  int fd() const { return descriptor_ != nullptr ? descriptor_->fd : -1; }
  // The path it was opened by, as given: how messages name it and its
  // files, wherever it is now.
  const std::string& path() const { return path_; }

 private:
  // Closed when the last Directory that shares it goes.
  struct Descriptor {
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int fd = -1;
  };

  Directory(std::shared_ptr<const Descriptor> descriptor, std::string path)
      : descriptor_(std::move(descriptor)), path_(std::move(path)) {}

  std::shared_ptr<const Descriptor> descriptor_;
  std::string path_;
};

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_DIRECTORY_H_
