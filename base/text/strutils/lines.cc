/*
 * Splits a stream into lines by reading blocks and carrying an unfinished line from one block to
 * the next.
 */
#include "base/text/strutils/lines.h"

namespace kelto::strutils {

const errors::Error ErrLineTooLong =
    errors::New("bufio.Scanner: token too long");
const errors::Error ErrRead = errors::New("read error");

errors::Result<std::vector<std::string>> ReaderToLines(std::istream& in,
                                                       bool skip_empty) {
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;  // whether `line` holds an unfinished line
  auto finish = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The move leaves `line` in an unspecified state, so the clear below is needed before it is
    // used again.
    if (!(skip_empty && line.empty())) lines.push_back(std::move(line));
    line.clear();
    pending = false;
  };
  char buf[16 * 1024];
  while (in) {
    // A short final read sets the fail bit, yet its `gcount` bytes are still handled before the
    // loop ends.
    in.read(buf, sizeof(buf));
    std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; i++) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      line.push_back(buf[i]);
      pending = true;
      if (line.size() > kMaxLineLength) return ErrLineTooLong;
    }
  }
  if (in.bad()) return ErrRead;
  if (pending) finish();
  return lines;
}

}  // namespace kelto::strutils
