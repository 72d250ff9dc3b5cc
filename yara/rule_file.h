// The rules of one rule file as the platform takes them: each rule that is
// neither private nor global, alone, in its canonical text.
#ifndef KELTO_YARA_RULE_FILE_H_
#define KELTO_YARA_RULE_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kelto::yara {

// A rule ready to upload: its name and its canonical text, which ends with
// exactly one line feed.
struct Pair {
  std::string key;
  std::string rule;
};

// A rule that is not uploaded, with the reason. `file_name` stays empty
// here; the caller that knows the file fills it in.
struct PairErr {
  std::string file_name;
  std::string key;
  errors::Error err;
};

struct RuleFile {
  std::vector<Pair> pairs;      // In source order.
  std::vector<PairErr> errors;  // Skipped rules, in source order.
};

// Where a rule ready to upload is written in its file: its name and the
// span of its text (see Rule::source_begin).
struct RuleSpan {
  std::string key;
  size_t begin = 0;
  size_t end = 0;
};

struct RuleIndex {
  std::vector<RuleSpan> rules;  // In source order.
  std::vector<PairErr> errors;  // Skipped rules, in source order.
};

// Parses the whole text of one rule file and prints each rule that is
// neither private nor global in its canonical text. Private rules (also
// when global) and global rules are recorded as skipped, and so is a rule
// that cannot be printed. A text that does not parse fails with "error
// parsing rules: %v" and the parser's "line %d: %s" error, and yields no
// rule.
errors::Result<RuleFile> ParseRuleFile(std::string_view text);

// As ParseRuleFile, with the same checks, records and failures, but keeps
// where each rule to upload is written rather than its canonical text, so
// that a large file costs little more than its own text: CanonicalRuleAt
// makes a rule's text when it is needed.
errors::Result<RuleIndex> IndexRuleFile(std::string_view text);

// The canonical text of the rule at `span` of `text`, a text that
// IndexRuleFile indexed, exactly as ParseRuleFile holds it.
errors::Result<std::string> CanonicalRuleAt(std::string_view text,
                                            const RuleSpan& span);

}  // namespace kelto::yara

#endif  // KELTO_YARA_RULE_FILE_H_
