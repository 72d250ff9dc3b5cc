// The descriptors that a process holds open, for tests that check that
// code gives back every descriptor it takes, on every way out.
//
//   testutil::ExpectDescriptorsBack descriptors_back;
//   ... code that opens and closes descriptors ...
#ifndef KELTO_TESTING_OPEN_DESCRIPTORS_H_
#define KELTO_TESTING_OPEN_DESCRIPTORS_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::testutil {

// What each descriptor open in this process leads to ("3 -> /tmp/x/dir",
// "4 -> pipe:[123]"), in the order of the descriptors; the listing's own
// descriptor left out.
std::vector<std::string> OpenDescriptors();

// Fails the test unless the descriptors open when it goes are those that
// were open when it was made (declared before the code under test, it is
// checked after that code's values are gone).
class ExpectDescriptorsBack {
 public:
  ExpectDescriptorsBack() : before_(OpenDescriptors()) {}
  ~ExpectDescriptorsBack() {
    EXPECT_EQ(OpenDescriptors(), before_) << "descriptors not given back";
  }
  ExpectDescriptorsBack(const ExpectDescriptorsBack&) = delete;
  ExpectDescriptorsBack& operator=(const ExpectDescriptorsBack&) = delete;

 private:
  std::vector<std::string> before_;
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_OPEN_DESCRIPTORS_H_
