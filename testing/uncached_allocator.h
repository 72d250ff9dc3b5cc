// Death tests of code that must not allocate while another thread may hold
// the allocator's lock: their children allocate without the per-thread
// cache.
#ifndef KELTO_TESTING_UNCACHED_ALLOCATOR_H_
#define KELTO_TESTING_UNCACHED_ALLOCATOR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace kelto::testutil {

// For its lifetime, the death tests of this process start each child as a
// fresh run of the test program (the "threadsafe" style, whose child runs
// the test again from its start up to the death test) with the
// allocator's per-thread cache off, which the allocator reads only when a
// program starts. Every allocation of the child, however small, then takes
// an arena's lock, and waits while another thread holds it: with the cache
// on, a small one that the thread's cache serves would pass unseen.
class UncachedAllocatorInChildren {
 public:
  UncachedAllocatorInChildren() : style_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tunables = "glibc.malloc.tcache_count=0";
    if (const char* set = getenv(kTunables)) {
      previous_ = set;
      tunables = *previous_ + ":" + tunables;
    }
    setenv(kTunables, tunables.c_str(), 1);
  }
  ~UncachedAllocatorInChildren() {
    if (previous_) {
      setenv(kTunables, previous_->c_str(), 1);
    } else {
      unsetenv(kTunables);
    }
    GTEST_FLAG_SET(death_test_style, style_);
  }
  UncachedAllocatorInChildren(const UncachedAllocatorInChildren&) = delete;
  UncachedAllocatorInChildren& operator=(const UncachedAllocatorInChildren&) =
      delete;

 private:
  static constexpr char kTunables[] = "GLIBC_TUNABLES";
  std::string style_;
  std::optional<std::string> previous_;
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_UNCACHED_ALLOCATOR_H_
