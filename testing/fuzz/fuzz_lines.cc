// libFuzzer target for the line reader of the `--file` lists.
//
// Besides crashes, hangs and sanitizer reports it checks the reader's
// promises: no line holds a line feed or is longer than the limit, the lines
// joined again give the input (less carriage returns at line ends and empty
// lines when skipped), and a failure is ErrLineTooLong with no lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/text/strutils/lines.h"

namespace {

// The text the reader should see as lines: "\r\n" and a final "\r" dropped.
std::string Expected(const std::string& in, bool skip_empty) {
  std::string out;
  size_t start = 0;
  while (start < in.size()) {
    size_t end = in.find('\n', start);
    bool last = end == std::string::npos;
    if (last) end = in.size();
    std::string line = in.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!(skip_empty && line.empty())) out += line + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks whether empty lines are skipped.
  bool skip_empty = (data[0] & 1) != 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::istringstream in(input);
  auto lines = kelto::strutils::ReaderToLines(in, skip_empty);
  if (!lines.ok()) {
    if (!kelto::errors::Is(lines.error(), kelto::strutils::ErrLineTooLong)) {
      std::abort();
    }
    if (input.size() <= kelto::strutils::kMaxLineLength) std::abort();
    return 0;
  }
  std::string joined;
  for (const std::string& line : *lines) {
    if (line.find('\n') != std::string::npos) std::abort();
    if (line.size() > kelto::strutils::kMaxLineLength) std::abort();
    if (skip_empty && line.empty()) std::abort();
    joined += line + "\n";
  }
  if (joined != Expected(input, skip_empty)) std::abort();
  return 0;
}
