// Running one task per item with a bounded number at once, for the
// commands that fan out over a list of hashes.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_FAN_OUT_H_
#define KELTO_CLI_INTERNAL_OBJECTS_FAN_OUT_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

namespace kelto::objects {

// Runs `task(i)` for every i below `count` on worker threads, starting the
// tasks in index order with at most `parallel` (at least 1) running at
// once, and returns when all have ended. No thread is kept past its last
// task, so a long list costs `parallel` threads, not one per item.
void FanOut(size_t count, int parallel,
            const std::function<void(size_t)>& task);

// Writes whole lines to a stream shared by worker threads, each line in one
// write and flushed at once.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& os) : os_(os) {}
  void Write(const std::string& line);

 private:
  std::mutex mu_;
  std::ostream& os_;
};

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_FAN_OUT_H_
