// Starting threads without the exception that std::thread throws when the
// system has no room for another one (an address-space or process limit),
// and ending work on them without the exception that a failed allocation
// throws: a thread that cannot start, like an allocation that fails, is an
// error value like any other failure, so a command can go on without it or
// report it, never end in a crash.
#ifndef KELTO_BASE_CONCURRENCY_THREAD_H_
#define KELTO_BASE_CONCURRENCY_THREAD_H_

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors/error.h"

namespace kelto::concurrency {

// "out of memory": an allocation failed. Made once, so that reporting it
// needs no memory.
extern const errors::Error ErrOutOfMemory;

// "could not start a worker: <reason>" for the failure `e` of a thread's
// start ("resource temporarily unavailable").
errors::Error StartFailure(const std::system_error& e);
// "could not start a worker: out of memory", wrapping ErrOutOfMemory.
errors::Error StartFailureOutOfMemory();

// A new thread running `f`, or the StartFailure error (also when there is
// no memory for the thread's state).
template <typename F>
errors::Result<std::thread> StartThread(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return StartFailure(e);
  } catch (const std::bad_alloc&) {
    return StartFailureOutOfMemory();
  }
}

// `f()`, an errors::Error or errors::Result, or ErrOutOfMemory when an
// allocation inside it fails. The failure unwinds `f`, so what it held is
// released (a temporary file removed) before the error is returned. For the
// body of a worker's item: that item fails, the others go on.
template <typename F>
auto CatchOutOfMemory(F&& f) -> decltype(std::forward<F>(f)()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory;
  }
}

}  // namespace kelto::concurrency

#endif  // KELTO_BASE_CONCURRENCY_THREAD_H_
