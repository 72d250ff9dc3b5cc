#include "base/concurrency/fan_out.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/concurrency/thread.h"

namespace kelto::concurrency {

void FanOut(size_t count, int parallel,
            const std::function<void(size_t)>& task) {
  const size_t workers = std::min<size_t>(count, std::max(parallel, 1));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) task(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    errors::Result<std::thread> started = StartThread(work);
    // The threads that did start take the tasks of those that did not.
    if (!started.ok()) break;
    threads.push_back(std::move(*started));
  }
  if (threads.empty()) work();
  for (std::thread& t : threads) t.join();
}

}  // namespace kelto::concurrency
