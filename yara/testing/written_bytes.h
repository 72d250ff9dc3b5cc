// What a text, a meta text or a regular expression of a rule stands for,
// for the checks that a canonical text means the same as its source.
//
// Test support, kept out of the library: only the parser's tests and its
// fuzz target use it.
#ifndef KELTO_YARA_TESTING_WRITTEN_BYTES_H_
#define KELTO_YARA_TESTING_WRITTEN_BYTES_H_

#include <cctype>
#include <string>
#include <string_view>

namespace kelto::yara::testutil {

// The bytes `written` stands for: YARA's escapes decoded ("\x" only before
// two hex digits), and in a regular expression an escaped byte of 0x80 or
// more, which stands for itself. Other escapes stay as written.
inline std::string WrittenBytes(std::string_view written) {
  auto hex = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                       : (c | 0x20) - 'a' + 10;
  };
  std::string out;
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '\\' || i + 1 == written.size()) {
      out += written[i];
      continue;
    }
    char e = written[++i];
    if (e == 'x' && i + 2 < written.size() &&
        std::isxdigit(static_cast<unsigned char>(written[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(written[i + 2]))) {
      out += static_cast<char>(hex(written[i + 1]) * 16 + hex(written[i + 2]));
      i += 2;
    } else if (static_cast<unsigned char>(e) >= 0x80) {
      out += e;
    } else {
      out += '\\';
      out += e;
    }
  }
  return out;
}

}  // namespace kelto::yara::testutil

#endif  // KELTO_YARA_TESTING_WRITTEN_BYTES_H_
