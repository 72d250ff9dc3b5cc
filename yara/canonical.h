// The canonical text of a YARA rule: one fixed layout in which the program
// prints a parsed rule, so that two clients printing the same rule produce
// the same bytes.
//
// Layout: "rule NAME : TAG1 TAG2 {" (no ": " without tags), a "  meta:"
// section and a "  strings:" section only when the rule has entries, then
// "  condition:" and the condition on one line; entries and the condition
// are indented by four blanks; "}" closes. Lines are joined by single line
// feeds and the text ends with the closing brace. Comments, layout and the
// source's order of modifiers are not kept; texts, escapes and the source's
// parentheses are.
#ifndef KELTO_YARA_CANONICAL_H_
#define KELTO_YARA_CANONICAL_H_

#include <string>

#include "base/errors/error.h"
#include "yara/rule.h"

namespace kelto::yara {

// Returned, wrapped, for a rule without a condition.
extern const errors::Error ErrNoCondition;

// The canonical text of `rule`, without a line feed after the closing
// brace. Fails with ErrNoCondition when the rule has no condition.
errors::Result<std::string> CanonicalText(const Rule& rule);

// The condition `expr` as the canonical text writes it.
std::string ConditionText(const Expr& expr);

}  // namespace kelto::yara

#endif  // KELTO_YARA_CANONICAL_H_
