// The body of a hex string, between its braces.
#ifndef KELTO_YARA_HEX_H_
#define KELTO_YARA_HEX_H_

#include <vector>

#include "base/errors/error.h"
#include "yara/lexer.h"
#include "yara/rule.h"

namespace kelto::yara::internal {

// Reads hex tokens from the lexer's position, which is just after the
// opening brace, up to and including the closing brace, and leaves the lexer
// after it. Fails with a SyntaxError on a malformed body: a nibble pair split
// by space, "~??", a jump at the start or end of a sequence, an empty or
// reversed jump, an unbounded jump inside an alternation, or alternations
// nested deeper than kMaxNesting.
errors::Result<std::vector<HexToken>> ParseHexString(Lexer& lexer);

}  // namespace kelto::yara::internal

#endif  // KELTO_YARA_HEX_H_
