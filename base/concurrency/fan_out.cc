#include "base/concurrency/fan_out.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrency/thread.h"

namespace kelto::concurrency {

void FanOut(size_t count, int parallel,
            const std::function<void(size_t)>& task) {
  FanOutGivingBack(count, parallel, [&task](size_t i, bool) {
    task(i);
    return Taken::kDone;
  });
}

void FanOutGivingBack(size_t count, int parallel,
                      const std::function<Taken(size_t i, bool last)>& task) {
  const size_t workers = std::min<size_t>(count, std::max(parallel, 1));
  if (workers == 0) return;
  std::mutex mu;
  // The items not yet taken: those given back first, then from `next` on.
  std::deque<size_t> given_back;
  size_t next = 0;
  // The workers that take items, the calling thread's among them.
  size_t running = 0;
  // An exception that left a worker's thread would end the program there
  // and then, with no unwinding of the other workers' items.
  std::exception_ptr thrown;
  auto run = [&](size_t i, bool last) {
    try {
      return task(i, last);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!thrown) thrown = std::current_exception();
      return Taken::kDone;
    }
  };
  auto work = [&] {
    while (true) {
      size_t i = 0;
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!given_back.empty()) {
          i = given_back.front();
          given_back.pop_front();
        } else if (next < count) {
          i = next++;
        } else {
          --running;
          return;
        }
        last = running == 1;
      }
      if (run(i, last) == Taken::kDone) continue;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (running > 1) {
          given_back.push_front(i);
          --running;
          return;
        }
      }
      // The last worker: the item is its own now.
      run(i, /*last=*/true);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  running = 1;  // the calling thread
  for (size_t w = 1; w < workers; ++w) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++running;
    }
    errors::Result<std::thread> started = StartThread(work);
    if (!started.ok()) {
      // The threads that did start take the tasks of those that did not.
      std::lock_guard<std::mutex> lock(mu);
      --running;
      break;
    }
    threads.push_back(std::move(*started));
  }
  work();
  for (std::thread& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace kelto::concurrency
