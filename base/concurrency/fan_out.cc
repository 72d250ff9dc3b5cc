#include "base/concurrency/fan_out.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrency/thread.h"

namespace kelto::concurrency {

void FanOut(size_t count, int parallel,
            const std::function<void(size_t)>& task) {
  const size_t workers = std::min<size_t>(count, std::max(parallel, 1));
  std::atomic<size_t> next{0};
  // An exception that left a worker's thread would end the program there
  // and then, with no unwinding of the other workers' items.
  std::mutex thrown_mu;
  std::exception_ptr thrown;
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(thrown_mu);
        if (!thrown) thrown = std::current_exception();
      }
    }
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
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace kelto::concurrency
