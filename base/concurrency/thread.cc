#include "base/concurrency/thread.h"

#include "base/errors/os_error.h"

namespace kelto::concurrency {

// Both made at start-up, before any allocation can fail for want of memory.
const errors::Error ErrOutOfMemory = errors::New("out of memory");

namespace {
const errors::Error kStartOutOfMemory =
    errors::Errorf("could not start a worker: {}", errors::W(ErrOutOfMemory));
}  // namespace

errors::Error StartFailure(const std::system_error& e) {
  return errors::Errorf("could not start a worker: {}",
                        errors::W(errors::Errno(e.code().value())));
}

errors::Error StartFailureOutOfMemory() { return kStartOutOfMemory; }

}  // namespace kelto::concurrency
