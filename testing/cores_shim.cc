// A library to preload into a test's child process so that it sees the
// number of cores in $KELTO_TEST_CORES: the system's configured count of
// processors, as the gRPC library and the program read it, is that number.
//
//   LD_PRELOAD=<this library> KELTO_TEST_CORES=8 <program>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

extern "C" long sysconf(int name) {
  using Sysconf = long (*)(int);
  static const Sysconf real =
      reinterpret_cast<Sysconf>(dlsym(RTLD_NEXT, "sysconf"));
  if (name == _SC_NPROCESSORS_CONF) {
    if (const char* cores = std::getenv("KELTO_TEST_CORES")) {
      return std::atol(cores);
    }
  }
  return real(name);
}
