// The YARA rule parser: turns the text of one rule file into its rules.
//
// The parser follows current YARA syntax (text, regular-expression and hex
// strings with every modifier, base64 alphabets, "~" in hex strings, the
// string operators, "defined", "none", percentages, "of ... in" and
// "of ... at", loops over several variables, negative and hex meta
// integers). It checks syntax only: modules, other rules and unknown
// identifiers are accepted, and imports and includes are skipped without
// opening anything. Left to a compiler: the inside of regular expressions,
// references to undefined or unused strings, duplicate names, types of
// operands, and which modifiers may be combined (such as xor with nocase).
//
// Input limits keep hostile files from exhausting memory or the stack: a
// text larger than kMaxSourceBytes fails with ErrSourceTooLarge, and
// conditions or hex alternations nested deeper than kMaxNesting fail with a
// syntax error.
#ifndef KELTO_YARA_PARSER_H_
#define KELTO_YARA_PARSER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "yara/rule.h"

namespace kelto::yara {

// The largest rule text the parser accepts: 64 MiB.
inline constexpr size_t kMaxSourceBytes = 64 * 1024 * 1024;

// The deepest nesting of sub-expressions (parentheses, operands of "not",
// "defined", unary minus and "~", positions, indexes, arguments, sets and
// loop bodies) and of hex alternations that the parser accepts.
inline constexpr int kMaxNesting = 100;

// Returned, wrapped, for a text larger than kMaxSourceBytes.
extern const errors::Error ErrSourceTooLarge;

// A syntax error: its message reads "line %d: %s" with the source line and
// what went wrong, mostly what was expected and what was found.
class SyntaxError : public errors::ErrorObject {
 public:
  SyntaxError(int line, std::string what)
      : line_(line), what_(std::move(what)) {}
  std::string Message() const override;
  int line() const { return line_; }
  const std::string& what() const { return what_; }

 private:
  int line_;
  std::string what_;
};

// The rules of `source` in source order. Fails with a SyntaxError (reachable
// with errors::As<SyntaxError>) when the text does not parse, or with
// ErrSourceTooLarge; no rule is returned then.
errors::Result<std::vector<Rule>> ParseRules(std::string_view source);

// Calls `visit` with each rule of `source` in source order as soon as the
// rule has been read, so that a caller that needs one rule at a time never
// holds the trees of a whole file. Stops at the first error, the parser's
// (as ParseRules fails) or the one `visit` returns, and returns it; the
// rules visited before a syntax error are as ParseRules would have yielded
// them.
errors::Error ForEachRule(std::string_view source,
                          const std::function<errors::Error(Rule)>& visit);

}  // namespace kelto::yara

#endif  // KELTO_YARA_PARSER_H_
