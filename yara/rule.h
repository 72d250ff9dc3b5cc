// The syntax tree of YARA rules as the parser yields them.
//
// The tree is purely syntactic: identifiers, modules and references to other
// rules are kept as written and never resolved. Texts that YARA writes between
// quotes or slashes (text strings, meta texts, text literals, regular
// expressions, base64 alphabets) are kept exactly as written in the source,
// escape sequences untouched, so that a rule prints back with the same bytes.
#ifndef KELTO_YARA_RULE_H_
#define KELTO_YARA_RULE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelto::yara {

// One meta entry: a key and a text, integer or boolean value.
struct Meta {
  enum class Kind { kText, kInteger, kBoolean };

  std::string key;
  Kind kind = Kind::kText;
  std::string text;  // kText: as written between the quotes.
  int64_t integer = 0;
  bool boolean = false;
};

// One byte of a hex string: its value, the mask of fixed nibbles (0x00,
// 0x0F, 0xF0 or 0xFF) and whether it is negated ("~"). Nibbles that the mask
// leaves open are zero in `value`.
struct HexByte {
  uint8_t value = 0;
  uint8_t mask = 0xFF;
  bool negated = false;

  bool operator==(const HexByte&) const = default;
};

// One token of a hex string.
struct HexToken {
  enum class Kind { kBytes, kJump, kAlternation };

  Kind kind = Kind::kBytes;
  // kBytes: a run of consecutive bytes, wildcards included; the parser
  // joins all bytes between two jumps or alternations into one run, so that
  // a long string costs a few bytes per byte rather than a token each.
  std::vector<HexByte> bytes;
  // kJump: the smallest and largest number of bytes skipped; no end means
  // unbounded ("[-]", "[4-]").
  int64_t jump_start = 0;
  std::optional<int64_t> jump_end;
  // kAlternation: each alternative is a sequence of tokens.
  std::vector<std::vector<HexToken>> alternatives;
};

// The modifiers of a string. Which ones a string may carry depends on its
// kind (the parser rejects the others): text strings all of them, regular
// expressions ascii, wide, nocase, fullword and private, hex strings private.
struct Modifiers {
  bool ascii = false;
  bool wide = false;
  bool nocase = false;
  bool fullword = false;
  bool is_private = false;
  bool base64 = false;
  bool base64wide = false;
  // Shared by base64 and base64wide; empty for the standard alphabet. As
  // written between the quotes.
  std::string base64_alphabet;
  bool xor_ = false;
  int xor_min = 0;
  int xor_max = 255;
};

// One string definition of a rule's strings section.
struct String {
  enum class Kind { kText, kRegex, kHex };

  // The name without the leading "$"; empty for an anonymous string.
  std::string identifier;
  Kind kind = Kind::kText;
  // kText: the value as written between the quotes; kRegex: the pattern as
  // written between the slashes.
  std::string value;
  // kRegex: the flags written after the closing slash.
  bool regex_nocase = false;  // "i"
  bool regex_dotall = false;  // "s"
  // kHex: the tokens.
  std::vector<HexToken> hex;
  Modifiers modifiers;
  int line = 0;
};

// The operators of `ExprKind::kOperation` nodes, one per YARA operator.
enum class Operator {
  kOr,
  kAnd,
  kBitOr,
  kBitXor,
  kBitAnd,
  kEq,
  kNe,
  kLt,
  kGt,
  kLe,
  kGe,
  kAdd,
  kSub,
  kMul,
  kDiv,  // Integer division, written "\".
  kMod,
  kShl,
  kShr,
  kContains,
  kIContains,
  kStartsWith,
  kIStartsWith,
  kEndsWith,
  kIEndsWith,
  kMatches,
  kIEquals,
};

// The YARA text of an operator, such as "and", "<<" or "icontains".
const char* OperatorText(Operator op);

enum class ExprKind {
  kKeyword,     // text: true, false, filesize, entrypoint, all, any, none, them
  kIdentifier,  // text: the name; inside a rule set it may end in "*"
  kInteger,     // integer
  kFloat,       // real
  kText,        // text: as written between the quotes
  kRegex,       // text: the pattern; regex_nocase, regex_dotall
  kGroup,       // operands[0]: parentheses written in the source
  kMinus,       // operands[0]
  kBitNot,      // operands[0]
  kNot,         // operands[0]
  kDefined,     // operands[0]
  kOperation,   // operands (two or more); operators[i] between operands i, i+1
  kRange,       // operands[0] low, operands[1] high
  kEnumeration,       // operands: the items
  kStringIdentifier,  // text (may end in "*" inside a string set); position
                      // ("at"), range ("in")
  kStringCount,       // text; range ("in")
  kStringOffset,      // text; index
  kStringLength,      // text; index
  kCall,              // operands[0] callee, operands[1..] arguments
  kMember,            // operands[0] container, text: the member
  kSubscript,         // operands[0] array; index
  kPercentage,        // operands[0]
  kForIn,  // operands[0] quantifier, [1] iterator, [2] body; variables
  kForOf,  // operands[0] quantifier, [1] string set, [2] body
  kOf,     // operands[0] quantifier, [1] string or rule set; range, position
};

// A node of a condition. Which fields a node uses depends on its kind (see
// ExprKind); the others keep their defaults. Operation chains of one
// precedence level form one node, so the tree is only as deep as the
// source's nesting, which the parser bounds.
struct Expr {
  ExprKind kind = ExprKind::kKeyword;
  std::string text;
  int64_t integer = 0;
  double real = 0;
  bool regex_nocase = false;
  bool regex_dotall = false;
  std::vector<Operator> operators;
  std::vector<std::string> variables;
  std::vector<Expr> operands;
  std::unique_ptr<Expr> position;
  std::unique_ptr<Expr> range;
  std::unique_ptr<Expr> index;
};

// One rule as written in the source.
struct Rule {
  std::string name;
  bool is_private = false;
  bool is_global = false;
  std::vector<std::string> tags;
  std::vector<Meta> metas;
  std::vector<String> strings;
  // Always set on rules the parser yields.
  std::optional<Expr> condition;
  int line = 0;  // The line of the rule's name.
  // Where the rule is written in the source: from its first word to just
  // after its closing brace, as byte offsets.
  size_t source_begin = 0;
  size_t source_end = 0;
};

}  // namespace kelto::yara

#endif  // KELTO_YARA_RULE_H_
