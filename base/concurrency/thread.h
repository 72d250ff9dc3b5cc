// Starting threads without the exception that std::thread throws when the
// system has no room for another one (an address-space or process limit):
// a thread that cannot start is an error value like any other failure, so
// a command can go on without it or report it, never end in a crash.
#ifndef KELTO_BASE_CONCURRENCY_THREAD_H_
#define KELTO_BASE_CONCURRENCY_THREAD_H_

#include <system_error>
#include <thread>
#include <utility>

#include "base/errors/error.h"

namespace kelto::concurrency {

// "could not start a worker: <reason>" for the failure `e` of a thread's
// start ("resource temporarily unavailable").
errors::Error StartFailure(const std::system_error& e);

// A new thread running `f`, or the StartFailure error.
template <typename F>
errors::Result<std::thread> StartThread(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return StartFailure(e);
  }
}

}  // namespace kelto::concurrency

#endif  // KELTO_BASE_CONCURRENCY_THREAD_H_
