// An output buffer for tests of code that must write while allocations
// fail: its room is made up front, so what is written to it takes no
// memory and every line the code manages to make arrives.
#ifndef KELTO_TESTING_OUTPUT_ROOM_H_
#define KELTO_TESTING_OUTPUT_ROOM_H_

#include <cstddef>
#include <streambuf>
#include <string>

namespace kelto::testutil {

// A stream buffer of `size` bytes made beforehand; what does not fit is
// dropped.
class OutputRoom : public std::streambuf {
 public:
  explicit OutputRoom(size_t size) : text_(size, '\0') {
    setp(text_.data(), text_.data() + text_.size());
  }
  // What has been written.
  std::string str() const { return std::string(pbase(), pptr()); }

 private:
  std::string text_;
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_OUTPUT_ROOM_H_
