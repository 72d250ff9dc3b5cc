// A directory closed to new files for the length of a test, while the
// files already in it stay writable (a read-only configuration directory).
//
// For an ordinary user the directory loses its write permission. Root
// passes permission checks, so for root the directory is marked immutable
// instead, where the file system allows it; `ok()` tells whether the
// directory could be closed at all (a test without it skips).
#ifndef KELTO_TESTING_CLOSED_DIRECTORY_H_
#define KELTO_TESTING_CLOSED_DIRECTORY_H_

#include <string>

namespace kelto::testutil {

class ClosedDirectory {
 public:
  explicit ClosedDirectory(std::string dir);
  // Opens the directory again.
  ~ClosedDirectory();
  ClosedDirectory(const ClosedDirectory&) = delete;
  ClosedDirectory& operator=(const ClosedDirectory&) = delete;

  bool ok() const { return how_ != How::kNot; }

 private:
  enum class How { kNot, kMode, kImmutable };
  std::string dir_;
  How how_ = How::kNot;
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_CLOSED_DIRECTORY_H_
