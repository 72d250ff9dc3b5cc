// How many arenas the allocator makes under the program's heap settings.
#include "base/memory/heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelto::memory {
namespace {

#if defined(__GLIBC__)
// The number of arenas the allocator has made, from its own report: one
// <heap> element for each.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  if (report == nullptr) return -1;
  malloc_info(0, report);
  fclose(report);
  int arenas = 0;
  for (std::string_view rest(text, size);;) {
    const size_t at = rest.find("<heap nr=");
    if (at == std::string_view::npos) break;
    ++arenas;
    rest.remove_prefix(at + 1);
  }
  free(text);
  return arenas;
}

// In a process of its own, with an address-space limit of `limit_mib` (0:
// none): sets the heap, starts `threads` threads that each allocate and
// stay until all have, and ends with the number of arenas as its status.
[[noreturn]] void CountArenas(rlim_t limit_mib, int threads) {
  if (limit_mib != 0) {
    const rlimit limit{limit_mib << 20, limit_mib << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
  }
  KeepFreedHeapForReuse();
  std::barrier all_allocated(threads + 1);
  std::vector<std::thread> started;
  for (int i = 0; i < threads; ++i) {
    started.emplace_back([&] {
      // A thread's first allocation takes it an arena: a new one while
      // the allocator may make more.
      void* volatile p = malloc(64);
      all_allocated.arrive_and_wait();
      all_allocated.arrive_and_wait();
      free(p);
    });
  }
  all_allocated.arrive_and_wait();
  const int arenas = Arenas();
  all_allocated.arrive_and_wait();
  for (std::thread& t : started) t.join();
  _exit(arenas);
}

// A thread takes an arena of its own while there may be more, each of
// them 64 MiB of address space: eight at most, and under an address-space
// limit one for each 512 MiB of it, so that the first serves every thread
// below 1 GiB.
TEST(HeapDeathTest, ArenasStayFewUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own ways";
#endif
  // A fresh process, whose only arenas are those of its test.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    rlim_t limit_mib;
    int want;
  } cases[] = {{0, 8}, {600, 1}, {1500, 2}, {16384, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit_mib) + " MiB");
    EXPECT_EXIT(CountArenas(c.limit_mib, 12), ::testing::ExitedWithCode(c.want),
                "");
  }
  GTEST_FLAG_SET(death_test_style, style);
}
#endif

}  // namespace
}  // namespace kelto::memory
