#include "base/concurrency/thread.h"

#include "base/errors/os_error.h"

namespace kelto::concurrency {

errors::Error StartFailure(const std::system_error& e) {
  return errors::Errorf("could not start a worker: {}",
                        errors::W(errors::Errno(e.code().value())));
}

}  // namespace kelto::concurrency
