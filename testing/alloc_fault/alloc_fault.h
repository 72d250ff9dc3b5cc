// Failing chosen allocations, to test what a program does when memory runs
// out without waiting for it to run out by chance.
//
// A test program linked with this library allocates through its `operator
// new`, which throws std::bad_alloc for the allocations that the armed
// `FailAllocations` chooses: those of a size in a range, every one or every
// n-th of them, on the arming thread only or on every thread. A program
// under test that is not linked with it gets the same by starting with the
// preloaded form of the library (`LD_PRELOAD`, see FailAllocationsEnv).
//
//   testutil::FailAllocations fail({.min_size = 1 << 20, .max_size = 1 << 20});
//   ... code whose allocations of exactly 1 MiB fail ...
//   EXPECT_GT(fail.failed(), 0);
#ifndef KELTO_TESTING_ALLOC_FAULT_ALLOC_FAULT_H_
#define KELTO_TESTING_ALLOC_FAULT_ALLOC_FAULT_H_

#include <cstddef>
#include <string>

namespace kelto::testutil {

struct AllocFault {
  size_t min_size = 0;
  size_t max_size = 0;
  // Of the allocations in the range, the n-th, 2n-th, ... fail.
  int every = 1;
  // Only the allocations of the thread that arms the fault are chosen.
  bool this_thread_only = false;
  // Only the allocations of the other threads are chosen: those of the
  // workers that the code under test starts.
  bool other_threads_only = false;
  // Only the first chosen allocation fails.
  bool once = false;
  // Allocations made from inside a library whose file name holds this text
  // are never chosen (one that ends the process when an allocation fails,
  // say); empty: none is spared.
  const char* spared_library = "";
  // Once an allocation has failed, the C library's allocator finds no
  // memory either for the library whose file name holds this text (one
  // that allocates with it, not with operator new), as when memory has
  // truly run out. Empty: none. The preloaded form only.
  const char* starved_library = "";
};

// `every_one` (a fault whose `every` is too large to fail anything, used to
// count the allocations it chooses) narrowed to fail only the `n`-th of
// them: a test fails each allocation of some work in turn.
inline AllocFault OnlyTheNth(AllocFault every_one, long n) {
  every_one.every = static_cast<int>(n);
  every_one.once = true;
  return every_one;
}

// Arms `fault` while it lives; one at a time.
class FailAllocations {
 public:
  explicit FailAllocations(const AllocFault& fault);
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

  // The allocations failed so far, and those chosen by size and thread
  // (failed or not).
  int failed() const;
  long matched() const;
};

// The environment variable and its value that make a program started with
// the preloaded library fail the allocations `fault` chooses, from its
// start, the program's main thread taken as the arming thread:
// "KELTO_TEST_ALLOC_FAULT" = "<min>:<max>:<every>:<this thread only>:
// <other threads only>:<once>:<spared library>:<starved library>".
std::string FailAllocationsEnvName();
std::string FailAllocationsEnvValue(const AllocFault& fault);

// The environment variable naming a file where the preloaded library
// writes, as the program exits, "<matched> <failed>": the counts of
// FailAllocations::matched and failed.
std::string FailAllocationsReportEnvName();

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_ALLOC_FAULT_ALLOC_FAULT_H_
