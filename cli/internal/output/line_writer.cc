/*
 * Writes and flushes a line under the mutex, adding no line end itself.
 */
#include "cli/internal/output/line_writer.h"

namespace kelto::cli::output {

void LineWriter::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  os_.write(line.data(), static_cast<std::streamsize>(line.size()));
  os_.flush();
}

}  // namespace kelto::cli::output
