// Route patterns of HTTP bindings, compiled from operation lists.
//
// A binding's path template is given as a short program over a stack of
// path segments: push a segment (any, or one equal to a literal from the
// pool), push all remaining segments, join the top N entries with slashes,
// or pop the top entry into a variable. Compiling checks the program and
// records what a matcher would need: the operations without no-ops, the
// pool, the captured variables in order, the deepest stack and the number
// of segments after a push of all remaining ones.
#ifndef KELTO_LANTERNIX_API_V202112_PATTERN_H_
#define KELTO_LANTERNIX_API_V202112_PATTERN_H_

#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace kelto::lanternix {

// The operations, in the numbering of the pattern programs.
enum class OpCode : int {
  kNop = 0,
  kPush = 1,
  kLitPush = 2,
  kPushM = 3,
  kConcatN = 4,
  kCapture = 5,
};

struct Op {
  OpCode code;
  // Pool index (literal push), join count, or, once compiled, the index of
  // the captured variable.
  int operand;

  friend bool operator==(const Op&, const Op&) = default;
};

struct PatternOptions {
  // A colon inside the last path segment starts a verb.
  bool assume_colon_verb = true;
};

// A compiled route pattern.
struct Pattern {
  std::vector<Op> ops;
  std::vector<std::string> pool;
  std::vector<std::string> vars;
  int stack_size = 0;
  int tail_len = 0;
  std::string verb;
  bool assume_colon_verb = true;
};

// The one error of the compiler: "invalid pattern".
const errors::Error& ErrInvalidPattern();

// Compiles a pattern program of `version` (only 1 exists). Fails with
// ErrInvalidPattern when the version is not 1, `ops` has an odd length, a
// pool index lies outside `pool`, a push of all remaining segments occurs
// twice, a join count is below 1, a join or capture pops more than the
// stack holds, or an opcode is unknown; the reason goes to the gRPC
// library's log at the information level.
errors::Result<Pattern> NewPattern(int version, std::span<const int> ops,
                                   std::vector<std::string> pool,
                                   std::string verb,
                                   PatternOptions options = {});

// The pattern of `result`. When `result` failed, writes
// "Pattern initialization failed: <error>" as a FATAL line on standard
// error and ends the process with exit status 1.
Pattern MustPattern(errors::Result<Pattern> result);

}  // namespace kelto::lanternix

#endif  // KELTO_LANTERNIX_API_V202112_PATTERN_H_
