// Whole lines to a stream that worker threads share.
#ifndef KELTO_CLI_INTERNAL_OUTPUT_LINE_WRITER_H_
#define KELTO_CLI_INTERNAL_OUTPUT_LINE_WRITER_H_

#include <mutex>
#include <ostream>
#include <string>

namespace kelto::cli::output {

// Writes each line in one write under one lock, flushed at once, so lines
// of different workers never mix.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& os) : os_(os) {}
  void Write(const std::string& line);

 private:
  std::mutex mu_;
  std::ostream& os_;
};

}  // namespace kelto::cli::output

#endif  // KELTO_CLI_INTERNAL_OUTPUT_LINE_WRITER_H_
