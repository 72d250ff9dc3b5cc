/*
 * Hands out list indexes from one shared atomic counter to a set of threads, and keeps output
 * lines whole with a mutex.
 */
#include "cli/internal/objects/fan_out.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kelto::objects {

void FanOut(size_t count, int parallel,
            const std::function<void(size_t)>& task) {
  // Three items with `parallel` 8 give 3 workers, and with `parallel` 0 give 1; no items give
  // none.
  size_t workers = std::min<size_t>(count, std::max(parallel, 1));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) task(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

void LineWriter::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  os_.write(line.data(), static_cast<std::streamsize>(line.size()));
  os_.flush();
}

}  // namespace kelto::objects
