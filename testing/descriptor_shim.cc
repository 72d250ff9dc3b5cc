// A library to preload into a test's child process that takes the last
// descriptors from it for a while, as another process of the user (or of
// the system) takes them meanwhile: the first $KELTO_TEST_EMFILE_COUNT
// opens of a path that holds $KELTO_TEST_EMFILE_MATCH fail with EMFILE.
//
//   LD_PRELOAD=<this library> KELTO_TEST_EMFILE_MATCH=_inprogress
//       KELTO_TEST_EMFILE_COUNT=5 <program>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The opens failed so far.
std::atomic<long> failed{0};

bool TakeFailure(const char* path) {
  const char* match = std::getenv("KELTO_TEST_EMFILE_MATCH");
  const char* count = std::getenv("KELTO_TEST_EMFILE_COUNT");
  if (match == nullptr || count == nullptr || path == nullptr ||
      std::strstr(path, match) == nullptr) {
    return false;
  }
  return failed.fetch_add(1) < std::atol(count);
}

using OpenAt = int (*)(int, const char*, int, ...);

int Open(const char* symbol, int dir, const char* path, int flags,
         mode_t mode) {
  if (TakeFailure(path)) {
    errno = EMFILE;
    return -1;
  }
  const OpenAt real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
  return real(dir, path, flags, mode);
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Open("openat", dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Open("openat64", dir, path, flags, mode);
}
