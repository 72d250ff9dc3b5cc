// Starting threads without the exception that std::thread throws when the
// system has no room for another one (an address-space or process limit),
// and ending work on them without the exception that a failed allocation
// throws: a thread that cannot start, like an allocation that fails, is an
// error value like any other failure, so a command can go on without it or
// report it, never end in a crash. And the stack that every thread gets.
#ifndef KELTO_BASE_CONCURRENCY_THREAD_H_
#define KELTO_BASE_CONCURRENCY_THREAD_H_

#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors/error.h"

namespace kelto::concurrency {

// The stack of each thread. The deepest work on a thread of this program
// is the printing of a YARA rule by a worker of `yara upload`, which parses
// the rule again: nested to the parser's limit, that takes about 1.6 MiB
// of stack in an optimised build and 2.4 MiB in an unoptimised one; the
// sanitizers' frames take several times that. The system's default (the
// stack limit, often 8 MiB) is held in the address space for each thread,
// and under a limit on it (`ulimit -v`) left too little to start the
// workers of a command and their buffers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kThreadStackSize = size_t{8} << 20;
#elif defined(__OPTIMIZE__)
inline constexpr size_t kThreadStackSize = size_t{2} << 20;
#else
inline constexpr size_t kThreadStackSize = size_t{4} << 20;
#endif

// Gives every thread started from now on without a stack size of its own
// a stack of kThreadStackSize: those of std::thread and so of StartThread,
// and those that libraries start (gRPC's). Call at the start of main,
// before any thread starts. A no-op with a C library other than GNU's.
void SetThreadStackSize();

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
