#include "testing/alloc_fault/alloc_fault.h"

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelto::testutil {
namespace {

// Plain atomics, no locks, no allocation: they are read inside every
// `operator new`, from static initialisation on.
std::atomic<bool> armed{false};
std::atomic<size_t> min_size{0};
std::atomic<size_t> max_size{0};
std::atomic<int> every{1};
std::atomic<bool> this_thread_only{false};
std::atomic<bool> other_threads_only{false};
std::atomic<bool> once{false};
std::atomic<const char*> spared_library{""};
// Whether the starved library finds no memory: once an allocation failed.
std::atomic<bool> starved{false};
std::atomic<long> matched_count{0};
std::atomic<int> failed_count{0};
thread_local bool arming_thread = false;

void Arm(const AllocFault& fault) {
  min_size = fault.min_size;
  max_size = fault.max_size;
  every = fault.every < 1 ? 1 : fault.every;
  this_thread_only = fault.this_thread_only;
  other_threads_only = fault.other_threads_only;
  once = fault.once;
  spared_library = fault.spared_library;
  matched_count = 0;
  failed_count = 0;
  armed = true;
}

// Whether a frame of the calling stack lies in the spared library. The
// stack is walked without operator new, so that no allocation recurses
// into here, and by the unwinder itself: the C library's backtrace would
// load the C library's own link to the unwinder, which the program under
// test must set up, or not, as it would without the fault.
bool FromSparedLibrary() {
  const char* spared = spared_library;
  if (spared == nullptr || *spared == '\0') return false;
  struct Walk {
    const char* spared;
    bool found;
  } walk{spared, false};
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* arg) {
        Walk* state = static_cast<Walk*>(arg);
        Dl_info info;
        const auto pc = reinterpret_cast<void*>(_Unwind_GetIP(context));
        if (dladdr(pc, &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, state->spared) != nullptr) {
          state->found = true;
          return _URC_END_OF_STACK;
        }
        return _URC_NO_REASON;
      },
      &walk);
  return walk.found;
}

bool ShouldFail(size_t size) {
  if (!armed.load(std::memory_order_relaxed)) return false;
  if (size < min_size || size > max_size) return false;
  if (this_thread_only && !arming_thread) return false;
  if (other_threads_only && arming_thread) return false;
  if (once && failed_count > 0) return false;
  if (FromSparedLibrary()) return false;
  if ((++matched_count) % every != 0) return false;
  if (!once) {
    ++failed_count;
    starved = true;
    return true;
  }
  // Threads that pass the test above at the same moment: only the one that
  // counts the first failure fails.
  int none = 0;
  if (!failed_count.compare_exchange_strong(none, 1)) return false;
  starved = true;
  return true;
}

void* Allocate(size_t size) {
  if (ShouldFail(size)) throw std::bad_alloc();
  if (size == 0) size = 1;
  while (true) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

#if defined(KELTO_ALLOC_FAULT_PRELOADED)

// The code of the starved library, found as the program starts.
struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};
Range starved_code[8];
int starved_ranges = 0;

void FindStarvedLibrary(const char* name) {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* wanted) {
        if (info->dlpi_name == nullptr ||
            std::strstr(info->dlpi_name, static_cast<const char*>(wanted)) ==
                nullptr) {
          return 0;
        }
        for (int i = 0; i < info->dlpi_phnum && starved_ranges < 8; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
          const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          starved_code[starved_ranges++] = {begin, begin + segment.p_memsz};
        }
        return 0;
      },
      const_cast<char*>(name));
}

// Whether the C library's allocator, called from `caller`, finds no memory:
// a call from the starved library once an allocation has failed.
bool Starved(void* caller) {
  if (!starved.load(std::memory_order_relaxed)) return false;
  const auto at = reinterpret_cast<uintptr_t>(caller);
  for (int i = 0; i < starved_ranges; ++i) {
    if (at >= starved_code[i].begin && at < starved_code[i].end) return true;
  }
  return false;
}

// Copies of the texts of the environment's fault, which name libraries.
char spared_text[256];
char starved_text[256];

// The preloaded form arms itself from the environment before main, on the
// main thread: the arming thread of `this_thread_only` and
// `other_threads_only`.
__attribute__((constructor)) void ArmFromEnvironment() {
  const char* value = std::getenv("KELTO_TEST_ALLOC_FAULT");
  if (value == nullptr) return;
  AllocFault fault;
  int this_thread = 0, other_threads = 0, once_only = 0, texts = 0;
  if (std::sscanf(value, "%zu:%zu:%d:%d:%d:%d:%n", &fault.min_size,
                  &fault.max_size, &fault.every, &this_thread, &other_threads,
                  &once_only, &texts) != 6 ||
      texts == 0) {
    return;
  }
  // The two texts, either empty: "<spared>:<starved>".
  const char* colon = std::strchr(value + texts, ':');
  if (colon == nullptr) return;
  std::snprintf(spared_text, sizeof(spared_text), "%.*s",
                static_cast<int>(colon - (value + texts)), value + texts);
  std::snprintf(starved_text, sizeof(starved_text), "%s", colon + 1);
  fault.this_thread_only = this_thread != 0;
  fault.other_threads_only = other_threads != 0;
  fault.once = once_only != 0;
  fault.spared_library = spared_text;
  if (starved_text[0] != '\0') FindStarvedLibrary(starved_text);
  arming_thread = true;
  Arm(fault);
}

// And tells, as the program exits, what it chose and failed.
__attribute__((destructor)) void ReportToEnvironment() {
  const char* path = std::getenv("KELTO_TEST_ALLOC_FAULT_REPORT");
  if (path == nullptr) return;
  if (FILE* report = std::fopen(path, "w")) {
    std::fprintf(report, "%ld %d\n", matched_count.load(), failed_count.load());
    std::fclose(report);
  }
}

#endif  // KELTO_ALLOC_FAULT_PRELOADED

}  // namespace

FailAllocations::FailAllocations(const AllocFault& fault) {
  arming_thread = true;
  Arm(fault);
}

FailAllocations::~FailAllocations() {
  armed = false;
  arming_thread = false;
}

int FailAllocations::failed() const { return failed_count; }

long FailAllocations::matched() const { return matched_count; }

std::string FailAllocationsEnvName() { return "KELTO_TEST_ALLOC_FAULT"; }

std::string FailAllocationsEnvValue(const AllocFault& fault) {
  auto text = [](const char* t) { return std::string(t == nullptr ? "" : t); };
  return std::to_string(fault.min_size) + ":" + std::to_string(fault.max_size) +
         ":" + std::to_string(fault.every) + ":" +
         std::to_string(int{fault.this_thread_only}) + ":" +
         std::to_string(int{fault.other_threads_only}) + ":" +
         std::to_string(int{fault.once}) + ":" + text(fault.spared_library) +
         ":" + text(fault.starved_library);
}

std::string FailAllocationsReportEnvName() {
  return "KELTO_TEST_ALLOC_FAULT_REPORT";
}

}  // namespace kelto::testutil

// Every unaligned form is replaced, each with its matching release, so that
// a sanitizer's allocator sees every block freed the way it was allocated.
void* operator new(size_t size) { return kelto::testutil::Allocate(size); }
void* operator new[](size_t size) { return kelto::testutil::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return kelto::testutil::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return kelto::testutil::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

#if defined(KELTO_ALLOC_FAULT_PRELOADED)
// The C library's allocator, which the starved library calls.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

extern "C" void* malloc(size_t size) {
  if (kelto::testutil::Starved(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (kelto::testutil::Starved(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  if (kelto::testutil::Starved(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, size);
}
#endif  // KELTO_ALLOC_FAULT_PRELOADED
