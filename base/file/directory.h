// An open directory, for the commands that write several files into one.
//
// A `Directory` is opened once by its path and then names its files for
// every step: each existence check, temporary file, move to a final name
// and removal, the removal of temporary files on a signal included, goes
// through its one descriptor. A directory moved meanwhile (or replaced by
// another, or by a link) keeps every file together, and nothing is made
// through the new path; and a command takes one descriptor for its
// directory however many files it has in flight.
//
//   ASSIGN_OR_RETURN(file::Directory dir, file::Directory::Open(target));
//   ASSIGN_OR_RETURN(file::TempFile temp,
//                    file::TempFile::Create(dir, "_inprogress", "_" + name));
#ifndef KELTO_BASE_FILE_DIRECTORY_H_
#define KELTO_BASE_FILE_DIRECTORY_H_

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

  Directory(Directory&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The descriptor (O_PATH: for the *at calls only), -1 once moved from.
  int fd() const { return fd_; }
  // The path it was opened by, as given: how messages name it and its
  // files, wherever it is now.
  const std::string& path() const { return path_; }

 private:
  Directory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_DIRECTORY_H_
