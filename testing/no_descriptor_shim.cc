// A library to preload into a test's child process that makes the opens of
// some files fail as they do when the process has no descriptor left
// (EMFILE), as when another process took the last ones meanwhile: every
// open of a path whose file name is $KELTO_TEST_NO_DESCRIPTOR_NAME (or
// holds $KELTO_TEST_NO_DESCRIPTOR_NAME_PART) fails, or only the first
// $KELTO_TEST_NO_DESCRIPTOR_TIMES of them when that is set. Other paths
// open as usual.
//
//   LD_PRELOAD=<this library> KELTO_TEST_NO_DESCRIPTOR_NAME=f0
//       KELTO_TEST_NO_DESCRIPTOR_TIMES=1 <program>
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The opens failed so far.
std::atomic<long> failed{0};

// Whether the open of `path` is to fail.
bool Fails(const char* path) {
  const char* name = std::getenv("KELTO_TEST_NO_DESCRIPTOR_NAME");
  const char* part = std::getenv("KELTO_TEST_NO_DESCRIPTOR_NAME_PART");
  if ((name == nullptr && part == nullptr) || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* file_name = slash == nullptr ? path : slash + 1;
  if (name != nullptr ? std::strcmp(file_name, name) != 0
                      : std::strstr(file_name, part) == nullptr) {
    return false;
  }
  const char* times = std::getenv("KELTO_TEST_NO_DESCRIPTOR_TIMES");
  const long n = failed.fetch_add(1);
  return times == nullptr || n < std::atol(times);
}

// The mode argument, which follows only where the flags create a file.
mode_t ModeOf(int flags, va_list args) {
  const bool creates =
      (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? va_arg(args, mode_t) : 0;
}

template <typename F>
F Next(const char* symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const Open real = Next<Open>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Fails(path)) {
    errno = EMFILE;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const Open real = Next<Open>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Fails(path)) {
    errno = EMFILE;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const OpenAt real = Next<OpenAt>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Fails(path)) {
    errno = EMFILE;
    return -1;
  }
  return real(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  static const OpenAt real = Next<OpenAt>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Fails(path)) {
    errno = EMFILE;
    return -1;
  }
  return real(dir, path, flags, mode);
}
