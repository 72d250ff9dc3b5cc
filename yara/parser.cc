/*
 * Builds Rule and Expr trees from lexer tokens by recursive descent and hands each rule to a
 * visitor as soon as it is read. The parser looks at one current token; a parse function starts
 * with it on the first token of its construct and, on success, leaves it on the first token
 * behind. Conditions descend from "or" through "and", "not", comparisons and the arithmetic levels
 * to unary, postfix and primary expressions. Hex string bodies are read straight from the lexer,
 * so no token may be read ahead there. The first error ends the parse.
 */
#include "yara/parser.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "yara/hex.h"
#include "yara/lexer.h"

namespace kelto::yara {

// ForEachRule wraps this and adds the actual size. The limit is kMaxSourceBytes, so the figure in
// this text has to be kept in step with it by hand.
const errors::Error ErrSourceTooLarge =
    errors::New("yara: rule text larger than 64 MiB");

std::string SyntaxError::Message() const {
  return fmt::format("line {}: {}", line_, what_);
}

namespace {

using internal::Describe;
using internal::Lexer;
using internal::SyntaxErrorAt;
using internal::Token;
using internal::TokenKind;

// Pairs an operator's spelling in the source with its value in the tree, so precedence levels can
// be plain tables.
struct OperatorSpelling {
  std::string_view text;
  Operator op;
};

// Compared with the whole token text, so unlike in the lexer's table the order does not matter:
// "<" cannot match a "<=" token.
constexpr OperatorSpelling kComparisons[] = {
    {"==", Operator::kEq},
    {"!=", Operator::kNe},
    {"<", Operator::kLt},
    {">", Operator::kGt},
    {"<=", Operator::kLe},
    {">=", Operator::kGe},
    {"contains", Operator::kContains},
    {"icontains", Operator::kIContains},
    {"startswith", Operator::kStartsWith},
    {"istartswith", Operator::kIStartsWith},
    {"endswith", Operator::kEndsWith},
    {"iendswith", Operator::kIEndsWith},
    {"matches", Operator::kMatches},
    {"iequals", Operator::kIEquals},
};

// Left-associative arithmetic levels, from the loosest to the tightest.
const OperatorSpelling kBitOr[] = {{"|", Operator::kBitOr}};
const OperatorSpelling kBitXor[] = {{"^", Operator::kBitXor}};
const OperatorSpelling kBitAnd[] = {{"&", Operator::kBitAnd}};
const OperatorSpelling kShift[] = {{"<<", Operator::kShl},
                                   {">>", Operator::kShr}};
const OperatorSpelling kAdditive[] = {{"+", Operator::kAdd},
                                      {"-", Operator::kSub}};
const OperatorSpelling kMultiplicative[] = {
    {"*", Operator::kMul}, {"\\", Operator::kDiv}, {"%", Operator::kMod}};

// The operator arrays differ in length, so each level is kept as a pair of pointers.
struct LevelSpan {
  const OperatorSpelling* begin;
  const OperatorSpelling* end;
};
// One more than the highest index into kLevels. ParseArithmetic goes on to ParseUnary when it
// reaches this number, so a new level needs both a table entry and a change here.
constexpr int kArithmeticLevels = 6;
const LevelSpan kLevels[kArithmeticLevels] = {
    {std::begin(kBitOr), std::end(kBitOr)},
    {std::begin(kBitXor), std::end(kBitXor)},
    {std::begin(kBitAnd), std::end(kBitAnd)},
    {std::begin(kShift), std::end(kShift)},
    {std::begin(kAdditive), std::end(kAdditive)},
    {std::begin(kMultiplicative), std::end(kMultiplicative)},
};

Expr Node(ExprKind kind) {
  Expr e;
  e.kind = kind;
  return e;
}

// Wraps an operand in a node of its own; serves "not", "defined", "-", "~", percentages and
// parentheses.
Expr Unary(ExprKind kind, Expr operand) {
  Expr e = Node(kind);
  e.operands.push_back(std::move(operand));
  return e;
}

// Operands joined by operators of one level: the first operand alone, or
// one operation node that holds them all in order.
class ChainOf {
 public:
  explicit ChainOf(Expr first) : first_(std::move(first)) {}
  void Add(Operator op, Expr operand) {
    // The node is made only when the first operator arrives, so a lone operand is not wrapped.
    // After that there is always one operator fewer than operands: "a + b - c" holds operands a,
    // b, c and operators "+", "-".
    if (!chain_) {
      chain_ = Node(ExprKind::kOperation);
      chain_->operands.push_back(std::move(first_));
    }
    chain_->operators.push_back(op);
    chain_->operands.push_back(std::move(operand));
  }
  // Moves the result out, so the chain must not be used afterwards; the && makes callers say so
  // with std::move.
  Expr Done() && { return chain_ ? std::move(*chain_) : std::move(first_); }

 private:
  Expr first_;
  std::optional<Expr> chain_;
};

// For the optional children position, range and index, where a null pointer means the clause was
// not written.
std::unique_ptr<Expr> Boxed(Expr e) {
  return std::make_unique<Expr>(std::move(e));
}

// Reads one source once, from front to back. Rules copy their names and texts out of the tokens,
// while the tokens themselves need the source to stay alive.
class Parser {
 public:
  explicit Parser(std::string_view source) : lexer_(source) {}

  errors::Error ForEach(const std::function<errors::Error(Rule)>& visit) {
    // Loads the first token. The current token starts out as kEnd, so without this the loop would
    // end at once.
    RETURN_IF_ERROR(Advance());
    while (cur_.kind != TokenKind::kEnd) {
      // These lines are checked for form and then dropped; the visitor is not told about them.
      if (cur_.IsKeyword("import") || cur_.IsKeyword("include")) {
        RETURN_IF_ERROR(Advance());
        if (cur_.kind != TokenKind::kText) return Expected("a file name");
        RETURN_IF_ERROR(Advance());
        continue;
      }
      ASSIGN_OR_RETURN(Rule rule, ParseRule());
      // An error from the visitor stops the parse and is returned as it is. Rules visited before
      // an error stay visited.
      RETURN_IF_ERROR(visit(std::move(rule)));
    }
    return errors::OK();
  }

 private:
  // Tracks one level of nesting for as long as it lives.
  class Nested {
   public:
    // Counts without testing, since a constructor cannot return an error; CheckDepth must follow.
    // The destructor restores the count on early returns too, including those hidden in the error
    // macros.
    explicit Nested(Parser& p) : p_(p) { ++p_.depth_; }
    ~Nested() { --p_.depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Parser& p_;
  };

  // Turns very deep nesting into a syntax error instead of letting the recursion use up the stack.
  // Exactly kMaxNesting levels still pass.
  errors::Error CheckDepth() const {
    if (depth_ > kMaxNesting) {
      return SyntaxErrorAt(
          cur_.line, fmt::format("expression nested more than {} levels deep",
                                 kMaxNesting));
    }
    return errors::OK();
  }

  errors::Error Advance() {
    // A token that was read ahead must be used up first, or it would be lost.
    if (peek_) {
      cur_ = *peek_;
      peek_.reset();
      return errors::OK();
    }
    ASSIGN_OR_RETURN(cur_, lexer_.Next());
    return errors::OK();
  }

  // Moves the lexer one token beyond the current one. Calling this before a hex string would
  // swallow the start of its body, so it is used only in conditions, to tell a percentage from a
  // modulo.
  errors::Result<Token> Peek() {
    if (!peek_) {
      ASSIGN_OR_RETURN(Token next, lexer_.Next());
      peek_ = next;
    }
    return *peek_;
  }

  errors::Error Expected(std::string_view what) const {
    return SyntaxErrorAt(
        cur_.line, fmt::format("expected {}, found {}", what, Describe(cur_)));
  }

  // On success the current token is already the one after the punctuation, so anything needed from
  // the punctuation token must be taken before the call.
  errors::Error ExpectPunct(std::string_view p) {
    if (!cur_.IsPunct(p)) return Expected(fmt::format("\"{}\"", p));
    return Advance();
  }

  errors::Error ExpectKeyword(std::string_view k) {
    if (!cur_.IsKeyword(k)) return Expected(fmt::format("\"{}\"", k));
    return Advance();
  }

  errors::Result<std::string> ExpectIdentifier(std::string_view what) {
    // Reserved words are tokens of another kind, so a rule cannot be called "all", for example.
    if (cur_.kind != TokenKind::kIdentifier) return Expected(what);
    std::string name(cur_.text);
    RETURN_IF_ERROR(Advance());
    return name;
  }

  // ---- Rules ----

  size_t Offset(const Token& token) const {
    // Works because token texts are views into the same buffer as the source. A kEnd token has no
    // place there, so this must be called only for a token that was really read.
    return static_cast<size_t>(token.text.data() - lexer_.source().data());
  }

  errors::Result<Rule> ParseRule() {
    Rule rule;
    // Taken before the modifiers are read, so the span includes "private" and "global". They may
    // come in either order, and repeating one changes nothing.
    rule.source_begin = Offset(cur_);
    while (cur_.IsKeyword("private") || cur_.IsKeyword("global")) {
      (cur_.text == "private" ? rule.is_private : rule.is_global) = true;
      RETURN_IF_ERROR(Advance());
    }
    RETURN_IF_ERROR(ExpectKeyword("rule"));
    // The current token is now the name, so this is the line of the name, which can differ from
    // that of "rule".
    rule.line = cur_.line;
    ASSIGN_OR_RETURN(rule.name, ExpectIdentifier("a rule name"));
    if (cur_.IsPunct(":")) {
      RETURN_IF_ERROR(Advance());
      // A colon promises at least one tag. Tags follow one another without commas, and the list
      // ends at the first token that is not an identifier.
      if (cur_.kind != TokenKind::kIdentifier) return Expected("a tag");
      while (cur_.kind == TokenKind::kIdentifier) {
        rule.tags.emplace_back(cur_.text);
        RETURN_IF_ERROR(Advance());
      }
    }
    RETURN_IF_ERROR(ExpectPunct("{"));
    if (cur_.IsKeyword("meta")) {
      RETURN_IF_ERROR(Advance());
      RETURN_IF_ERROR(ExpectPunct(":"));
      if (cur_.kind != TokenKind::kIdentifier) return Expected("a meta key");
      // Ends by itself at "strings" or "condition", because these are keywords and not
      // identifiers.
      while (cur_.kind == TokenKind::kIdentifier) {
        ASSIGN_OR_RETURN(Meta meta, ParseMeta());
        rule.metas.push_back(std::move(meta));
      }
    }
    if (cur_.IsKeyword("strings")) {
      RETURN_IF_ERROR(Advance());
      RETURN_IF_ERROR(ExpectPunct(":"));
      if (cur_.kind != TokenKind::kStringId) {
        return Expected("a string identifier");
      }
      // A wildcard such as "$a*" is a different token kind, so it ends the list and then fails
      // where "condition" is expected.
      while (cur_.kind == TokenKind::kStringId) {
        ASSIGN_OR_RETURN(String s, ParseString());
        rule.strings.push_back(std::move(s));
      }
    }
    RETURN_IF_ERROR(ExpectKeyword("condition"));
    RETURN_IF_ERROR(ExpectPunct(":"));
    ASSIGN_OR_RETURN(Expr condition, ParseOr());
    rule.condition = std::move(condition);
    // The end is exclusive: with the brace at offset 40 it is 41. It is recorded before
    // ExpectPunct moves on to the token after the brace.
    if (cur_.IsPunct("}")) rule.source_end = Offset(cur_) + 1;
    RETURN_IF_ERROR(ExpectPunct("}"));
    return rule;
  }

  errors::Result<Meta> ParseMeta() {
    Meta meta;
    meta.key = std::string(cur_.text);
    RETURN_IF_ERROR(Advance());
    RETURN_IF_ERROR(ExpectPunct("="));
    if (cur_.kind == TokenKind::kText) {
      meta.kind = Meta::Kind::kText;
      // Kept as written between the quotes, with escapes not decoded.
      meta.text = std::string(cur_.body);
    } else if (cur_.kind == TokenKind::kInteger) {
      meta.kind = Meta::Kind::kInteger;
      meta.integer = cur_.integer;
    } else if (cur_.IsPunct("-")) {
      RETURN_IF_ERROR(Advance());
      if (cur_.kind != TokenKind::kInteger) return Expected("an integer");
      meta.kind = Meta::Kind::kInteger;
      // The lexer yields nothing below zero, so the negation cannot overflow. The smallest number
      // that can be written is therefore -INT64_MAX.
      meta.integer = -cur_.integer;
    } else if (cur_.IsKeyword("true") || cur_.IsKeyword("false")) {
      meta.kind = Meta::Kind::kBoolean;
      meta.boolean = cur_.text == "true";
    } else {
      return Expected("a text, an integer, \"true\" or \"false\"");
    }
    RETURN_IF_ERROR(Advance());
    return meta;
  }

  errors::Result<String> ParseString() {
    String s;
    // The name without its "$"; for an anonymous string it is empty.
    s.identifier = std::string(cur_.body);
    s.line = cur_.line;
    // Nothing may be read ahead here: a hex string's body is read straight
    // from the text after its opening brace.
    RETURN_IF_ERROR(Advance());
    RETURN_IF_ERROR(ExpectPunct("="));
    if (cur_.IsPunct("{")) {
      s.kind = String::Kind::kHex;
      // The current token is "{" and nothing is read ahead, so the lexer stands just behind the
      // brace. ParseHexString leaves it behind "}", and the Advance after the branches then
      // replaces the old "{" token.
      ASSIGN_OR_RETURN(s.hex, internal::ParseHexString(lexer_));
    } else if (cur_.kind == TokenKind::kText) {
      s.kind = String::Kind::kText;
      // Regular expressions need no such test: two slashes in a row start a comment and never
      // arrive as an empty pattern.
      if (cur_.body.empty()) {
        return SyntaxErrorAt(
            cur_.line, fmt::format("empty text string ${}", s.identifier));
      }
      s.value = std::string(cur_.body);
    } else if (cur_.kind == TokenKind::kRegex) {
      s.kind = String::Kind::kRegex;
      s.value = std::string(cur_.body);
      s.regex_nocase = cur_.nocase;
      s.regex_dotall = cur_.dotall;
    } else {
      return Expected("a text string, a regular expression or a hex string");
    }
    RETURN_IF_ERROR(Advance());
    RETURN_IF_ERROR(ParseModifiers(s));
    return s;
  }

  errors::Error ParseModifiers(String& s) {
    Modifiers& m = s.modifiers;
    std::string alphabet;
    bool alphabet_set = false;
    while (cur_.kind == TokenKind::kKeyword) {
      std::string_view word = cur_.text;
      // Pointing at the flag to set lets all modifiers share the checks below for permission and
      // repetition.
      bool* flag = nullptr;
      if (word == "ascii") flag = &m.ascii;
      if (word == "wide") flag = &m.wide;
      if (word == "nocase") flag = &m.nocase;
      if (word == "fullword") flag = &m.fullword;
      if (word == "private") flag = &m.is_private;
      if (word == "xor") flag = &m.xor_;
      if (word == "base64") flag = &m.base64;
      if (word == "base64wide") flag = &m.base64wide;
      // Any other keyword ends the list without an error, since "condition" normally follows the
      // last string.
      if (flag == nullptr) break;
      // Text strings take every modifier, regular expressions all but "xor", "base64" and
      // "base64wide", and hex strings only "private".
      bool allowed = s.kind == String::Kind::kText || word == "private" ||
                     (s.kind == String::Kind::kRegex && word != "xor" &&
                      word != "base64" && word != "base64wide");
      if (!allowed) {
        return SyntaxErrorAt(
            cur_.line,
            fmt::format("modifier \"{}\" is not allowed for {}", word,
                        s.kind == String::Kind::kHex ? "hex strings"
                                                     : "regular expressions"));
      }
      if (*flag) {
        return SyntaxErrorAt(cur_.line,
                             fmt::format("duplicated modifier \"{}\"", word));
      }
      *flag = true;
      // Kept for the message about a reversed xor range, because by then the current token may be
      // on a later line.
      int line = cur_.line;
      RETURN_IF_ERROR(Advance());
      // One alphabet serves base64 and base64wide: given once, it applies
      // to both; given twice, it must be the same.
      if (word == "xor" && cur_.IsPunct("(")) {
        RETURN_IF_ERROR(ParseXorRange(m, line));
      } else if ((word == "base64" || word == "base64wide") &&
                 cur_.IsPunct("(")) {
        RETURN_IF_ERROR(Advance());
        if (cur_.kind != TokenKind::kText) return Expected("an alphabet");
        std::string this_alphabet(cur_.body);
        if (alphabet_set && this_alphabet != alphabet) {
          return SyntaxErrorAt(cur_.line,
                               "base64 and base64wide must use the same "
                               "alphabet");
        }
        alphabet = std::move(this_alphabet);
        alphabet_set = true;
        RETURN_IF_ERROR(Advance());
        RETURN_IF_ERROR(ExpectPunct(")"));
      }
    }
    // Stays empty when no alphabet was written.
    m.base64_alphabet = alphabet;
    return errors::OK();
  }

  errors::Result<int> XorKey() {
    if (cur_.kind != TokenKind::kInteger) return Expected("a xor key");
    // Only the upper bound needs a test: a minus sign would arrive as punctuation and fail the
    // check above.
    if (cur_.integer > 255) {
      return SyntaxErrorAt(
          cur_.line,
          fmt::format("xor key {} is out of range 0-255", cur_.integer));
    }
    int key = static_cast<int>(cur_.integer);
    RETURN_IF_ERROR(Advance());
    return key;
  }

  errors::Error ParseXorRange(Modifiers& m, int line) {
    RETURN_IF_ERROR(Advance());  // "("
    ASSIGN_OR_RETURN(m.xor_min, XorKey());
    // A single key is a range of one: "xor(5)" gives 5 to 5, and "xor(1-9)" gives 1 to 9. A bare
    // "xor" does not come here and keeps the values Modifiers starts with.
    m.xor_max = m.xor_min;
    if (cur_.IsPunct("-")) {
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(m.xor_max, XorKey());
      if (m.xor_max < m.xor_min) {
        return SyntaxErrorAt(
            line, fmt::format("invalid xor range {}-{}", m.xor_min, m.xor_max));
      }
    }
    return ExpectPunct(")");
  }

  // ---- Conditions ----

  // A level of operators that chain into one node.
  template <typename Next>
  errors::Result<Expr> Chain(Next next,
                             std::initializer_list<OperatorSpelling> ops,
                             TokenKind kind) {
    // The callback reads one operand of the next tighter level, which is what gives that level its
    // precedence. "a or b or c" becomes a single node with three operands, not two nested ones.
    ASSIGN_OR_RETURN(Expr first, next());
    ChainOf chain(std::move(first));
    while (true) {
      const OperatorSpelling* found = nullptr;
      for (const OperatorSpelling& o : ops) {
        if (cur_.Is(kind, o.text)) found = &o;
      }
      if (found == nullptr) break;
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(Expr operand, next());
      chain.Add(found->op, std::move(operand));
    }
    return std::move(chain).Done();
  }

  // The entry to a whole condition, entered again for parentheses, loop bodies and call arguments.
  errors::Result<Expr> ParseOr() {
    return Chain([this] { return ParseAnd(); }, {{"or", Operator::kOr}},
                 TokenKind::kKeyword);
  }

  errors::Result<Expr> ParseAnd() {
    return Chain([this] { return ParseNot(); }, {{"and", Operator::kAnd}},
                 TokenKind::kKeyword);
  }

  errors::Result<Expr> ParseNot() {
    if (cur_.IsKeyword("not") || cur_.IsKeyword("defined")) {
      ExprKind kind = cur_.text == "not" ? ExprKind::kNot : ExprKind::kDefined;
      // Each prefix recurses, so a long run of "not" counts towards the nesting limit like
      // parentheses do.
      Nested nested(*this);
      RETURN_IF_ERROR(CheckDepth());
      RETURN_IF_ERROR(Advance());
      // The operand reaches down to comparisons but not to "and": "not a == b and c" negates "a ==
      // b" only.
      ASSIGN_OR_RETURN(Expr operand, ParseNot());
      return Unary(kind, std::move(operand));
    }
    return ParseComparison();
  }

  bool IsQuantifierKeyword() const {
    return cur_.IsKeyword("all") || cur_.IsKeyword("any") ||
           cur_.IsKeyword("none");
  }

  // Whether the current "%" makes a percentage: it is followed by "of".
  errors::Result<bool> AtPercentOf() {
    if (!cur_.IsPunct("%")) return false;
    // One token of lookahead is enough to tell "50 % of them" from "x % 2". The token seen is kept
    // for the next Advance.
    ASSIGN_OR_RETURN(Token next, Peek());
    return next.IsKeyword("of");
  }

  errors::Result<Expr> ParseQuantifier() {
    if (IsQuantifierKeyword()) {
      Expr e = Node(ExprKind::kKeyword);
      e.text = std::string(cur_.text);
      RETURN_IF_ERROR(Advance());
      return e;
    }
    // A count may be any arithmetic expression. ParseArithmetic stops in front of a "%" followed
    // by "of", so the percentage is still there to be recognised.
    ASSIGN_OR_RETURN(Expr e, ParseArithmetic(0));
    ASSIGN_OR_RETURN(bool percent, AtPercentOf());
    if (percent) {
      RETURN_IF_ERROR(Advance());
      return Unary(ExprKind::kPercentage, std::move(e));
    }
    return e;
  }

  errors::Result<Expr> ParseComparison() {
    if (cur_.IsKeyword("for")) return ParseFor();
    if (IsQuantifierKeyword()) {
      ASSIGN_OR_RETURN(Expr quantifier, ParseQuantifier());
      return ParseOfTail(std::move(quantifier));
    }
    // Whether this is a count or an operand shows only afterwards: "2 of them" and "2 == x" begin
    // alike, so the expression is read first and the next token decides.
    ASSIGN_OR_RETURN(Expr lhs, ParseArithmetic(0));
    ASSIGN_OR_RETURN(bool percent, AtPercentOf());
    if (percent) {
      RETURN_IF_ERROR(Advance());
      return ParseOfTail(Unary(ExprKind::kPercentage, std::move(lhs)));
    }
    if (cur_.IsKeyword("of")) return ParseOfTail(std::move(lhs));
    for (const OperatorSpelling& o : kComparisons) {
      bool match = cur_.Is(TokenKind::kPunct, o.text) ||
                   cur_.Is(TokenKind::kKeyword, o.text);
      if (!match) continue;
      RETURN_IF_ERROR(Advance());
      Expr rhs;
      // The right side of "matches" must be a regular expression literal. Regex does not move on,
      // hence the Advance after it.
      if (o.op == Operator::kMatches) {
        if (cur_.kind != TokenKind::kRegex) {
          return Expected("a regular expression");
        }
        rhs = Regex();
        RETURN_IF_ERROR(Advance());
      } else {
        ASSIGN_OR_RETURN(rhs, ParseArithmetic(0));
      }
      // Comparisons do not chain. In "a == b == c" the second "==" is left unread, and the caller
      // fails on it.
      Expr e = Node(ExprKind::kOperation);
      e.operands.push_back(std::move(lhs));
      e.operands.push_back(std::move(rhs));
      e.operators.push_back(o.op);
      return e;
    }
    return lhs;
  }

  // Copies the current token without stepping past it; the caller has to call Advance.
  Expr Regex() const {
    Expr e = Node(ExprKind::kRegex);
    e.text = std::string(cur_.body);
    e.regex_nocase = cur_.nocase;
    e.regex_dotall = cur_.dotall;
    return e;
  }

  // "them" or a parenthesised list of string identifiers or rule names,
  // which may end in "*".
  errors::Result<Expr> ParseSet() {
    if (cur_.IsKeyword("them")) {
      Expr e = Node(ExprKind::kKeyword);
      e.text = "them";
      RETURN_IF_ERROR(Advance());
      return e;
    }
    if (!cur_.IsPunct("(")) return Expected("\"them\" or \"(\"");
    RETURN_IF_ERROR(Advance());
    Expr set = Node(ExprKind::kEnumeration);
    while (true) {
      Expr item;
      if (cur_.kind == TokenKind::kStringId ||
          cur_.kind == TokenKind::kStringIdWildcard) {
        item = Node(ExprKind::kStringIdentifier);
        item.text = std::string(cur_.body);
        RETURN_IF_ERROR(Advance());
      } else if (cur_.kind == TokenKind::kIdentifier) {
        item = Node(ExprKind::kIdentifier);
        item.text = std::string(cur_.text);
        RETURN_IF_ERROR(Advance());
        // For string identifiers the lexer already joined the star to the name. After a rule name
        // it is a token of its own and is appended here, so both kinds of item end in "*".
        if (cur_.IsPunct("*")) {
          item.text += "*";
          RETURN_IF_ERROR(Advance());
        }
      } else {
        // Also rejects an empty list and a trailing comma.
        return Expected("a string identifier or a rule name");
      }
      set.operands.push_back(std::move(item));
      if (cur_.IsPunct(",")) {
        RETURN_IF_ERROR(Advance());
        continue;
      }
      RETURN_IF_ERROR(ExpectPunct(")"));
      return set;
    }
  }

  errors::Result<Expr> ParseOfTail(Expr quantifier) {
    RETURN_IF_ERROR(ExpectKeyword("of"));
    Expr e = Node(ExprKind::kOf);
    // Operand 0 is the quantifier and operand 1 the set; the optional clauses go into their own
    // fields.
    e.operands.push_back(std::move(quantifier));
    ASSIGN_OR_RETURN(Expr set, ParseSet());
    e.operands.push_back(std::move(set));
    if (cur_.IsKeyword("in")) {
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(Expr range, ParseRange());
      e.range = Boxed(std::move(range));
    }
    if (cur_.IsKeyword("at")) {
      RETURN_IF_ERROR(Advance());
      // Reads arithmetic only, so in "any of them at 0 and $b" the "and" is left for the enclosing
      // condition.
      ASSIGN_OR_RETURN(Expr position, ParseNestedArithmetic());
      e.position = Boxed(std::move(position));
    }
    return e;
  }

  // ":" "(" condition ")" of a loop.
  errors::Result<Expr> ParseLoopBody() {
    RETURN_IF_ERROR(ExpectPunct(":"));
    RETURN_IF_ERROR(ExpectPunct("("));
    // Loop bodies can hold further loops, so each body counts as one level.
    Nested nested(*this);
    RETURN_IF_ERROR(CheckDepth());
    ASSIGN_OR_RETURN(Expr body, ParseOr());
    RETURN_IF_ERROR(ExpectPunct(")"));
    return body;
  }

  errors::Result<Expr> ParseFor() {
    RETURN_IF_ERROR(Advance());  // "for"
    ASSIGN_OR_RETURN(Expr quantifier, ParseQuantifier());
    // Decides between the two loop forms. With "of" the operands are quantifier, set and body, and
    // no variables are named; otherwise they are quantifier, iterator and body, with the names
    // kept apart.
    if (cur_.IsKeyword("of")) {
      RETURN_IF_ERROR(Advance());
      Expr e = Node(ExprKind::kForOf);
      e.operands.push_back(std::move(quantifier));
      ASSIGN_OR_RETURN(Expr set, ParseSet());
      e.operands.push_back(std::move(set));
      ASSIGN_OR_RETURN(Expr body, ParseLoopBody());
      e.operands.push_back(std::move(body));
      return e;
    }
    Expr e = Node(ExprKind::kForIn);
    e.operands.push_back(std::move(quantifier));
    // Reads one or more names, as in "for any k, v in ...".
    while (true) {
      ASSIGN_OR_RETURN(std::string variable,
                       ExpectIdentifier("a loop variable or \"of\""));
      e.variables.push_back(std::move(variable));
      if (!cur_.IsPunct(",")) break;
      RETURN_IF_ERROR(Advance());
    }
    RETURN_IF_ERROR(ExpectKeyword("in"));
    Expr iterator;
    if (cur_.IsPunct("(")) {
      ASSIGN_OR_RETURN(iterator, ParseRangeOrEnumeration());
    } else {
      if (cur_.kind != TokenKind::kIdentifier) {
        return Expected("an identifier, a range or an enumeration");
      }
      // Without parentheses the iterator is an identifier with its members, subscripts and calls.
      // The test above keeps bare literals out.
      ASSIGN_OR_RETURN(iterator, ParsePostfix());
    }
    e.operands.push_back(std::move(iterator));
    ASSIGN_OR_RETURN(Expr body, ParseLoopBody());
    e.operands.push_back(std::move(body));
    return e;
  }

  // "(" low ".." high ")" or "(" item, ... ")".
  errors::Result<Expr> ParseRangeOrEnumeration() {
    RETURN_IF_ERROR(ExpectPunct("("));
    Nested nested(*this);
    RETURN_IF_ERROR(CheckDepth());
    ASSIGN_OR_RETURN(Expr first, ParseArithmetic(0));
    // The token after the first expression decides: "(1..5)" is a range, "(1, 2)" an enumeration,
    // and "(7)" an enumeration of one item.
    if (cur_.IsPunct("..")) {
      RETURN_IF_ERROR(Advance());
      Expr range = Node(ExprKind::kRange);
      range.operands.push_back(std::move(first));
      ASSIGN_OR_RETURN(Expr high, ParseArithmetic(0));
      range.operands.push_back(std::move(high));
      RETURN_IF_ERROR(ExpectPunct(")"));
      return range;
    }
    Expr set = Node(ExprKind::kEnumeration);
    set.operands.push_back(std::move(first));
    while (cur_.IsPunct(",")) {
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(Expr item, ParseArithmetic(0));
      set.operands.push_back(std::move(item));
    }
    RETURN_IF_ERROR(ExpectPunct(")"));
    return set;
  }

  errors::Result<Expr> ParseRange() {
    if (!cur_.IsPunct("(")) return Expected("a range");
    // Saved because the current token is already past the closing parenthesis when the kind is
    // checked.
    int line = cur_.line;
    ASSIGN_OR_RETURN(Expr range, ParseRangeOrEnumeration());
    // An enumeration such as "(5)" parses well but is no range, so it is refused only here.
    if (range.kind != ExprKind::kRange) {
      return SyntaxErrorAt(line, "expected a range (low..high)");
    }
    return range;
  }

  // Positions and indexes start the arithmetic ladder afresh without any parentheses, so
  // "@a[@a[@a[1]]]" would escape the nesting limit if they did not count.
  errors::Result<Expr> ParseNestedArithmetic() {
    Nested nested(*this);
    RETURN_IF_ERROR(CheckDepth());
    return ParseArithmetic(0);
  }

  errors::Result<Expr> ParseArithmetic(int level) {
    if (level == kArithmeticLevels) return ParseUnary();
    const LevelSpan& span = kLevels[level];
    // Operands come from the next tighter level. In "1 + 2 * 3" the additive level reads 1, and
    // its second operand is the whole node for "2 * 3".
    ASSIGN_OR_RETURN(Expr first, ParseArithmetic(level + 1));
    ChainOf chain(std::move(first));
    while (true) {
      const OperatorSpelling* found = nullptr;
      for (const OperatorSpelling* o = span.begin; o != span.end; ++o) {
        if (cur_.IsPunct(o->text)) found = o;
      }
      if (found == nullptr) break;
      // A "%" followed by "of" belongs to a quantifier, so it stays unread for the caller.
      if (found->op == Operator::kMod) {
        ASSIGN_OR_RETURN(bool percent, AtPercentOf());
        if (percent) break;
      }
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(Expr operand, ParseArithmetic(level + 1));
      chain.Add(found->op, std::move(operand));
    }
    return std::move(chain).Done();
  }

  errors::Result<Expr> ParseUnary() {
    if (cur_.IsPunct("-") || cur_.IsPunct("~")) {
      // "-5" becomes a minus node over the integer 5, not a negative integer.
      ExprKind kind = cur_.text == "-" ? ExprKind::kMinus : ExprKind::kBitNot;
      Nested nested(*this);
      RETURN_IF_ERROR(CheckDepth());
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(Expr operand, ParseUnary());
      return Unary(kind, std::move(operand));
    }
    return ParsePostfix();
  }

  // Literals, groups and string references take no postfix, so "(a).b" stops after the group.
  static bool IsIdentifierChain(const Expr& e) {
    return e.kind == ExprKind::kIdentifier || e.kind == ExprKind::kMember ||
           e.kind == ExprKind::kSubscript || e.kind == ExprKind::kCall;
  }

  errors::Result<Expr> ParseIndex() {
    RETURN_IF_ERROR(Advance());  // "["
    ASSIGN_OR_RETURN(Expr index, ParseNestedArithmetic());
    RETURN_IF_ERROR(ExpectPunct("]"));
    return index;
  }

  errors::Result<Expr> ParsePostfix() {
    ASSIGN_OR_RETURN(Expr e, ParsePrimary());
    // Each round wraps what was read so far, so the last postfix ends up outermost: "a.b[0].c" is
    // member c of a subscript of member b of a.
    while (IsIdentifierChain(e)) {
      if (cur_.IsPunct(".")) {
        RETURN_IF_ERROR(Advance());
        Expr member = Node(ExprKind::kMember);
        ASSIGN_OR_RETURN(member.text, ExpectIdentifier("a member name"));
        member.operands.push_back(std::move(e));
        e = std::move(member);
      } else if (cur_.IsPunct("[")) {
        Expr subscript = Node(ExprKind::kSubscript);
        ASSIGN_OR_RETURN(Expr index, ParseIndex());
        // The index has its own field; the thing indexed is operand 0.
        subscript.index = Boxed(std::move(index));
        subscript.operands.push_back(std::move(e));
        e = std::move(subscript);
      } else if (cur_.IsPunct("(")) {
        RETURN_IF_ERROR(Advance());
        Nested nested(*this);
        RETURN_IF_ERROR(CheckDepth());
        Expr call = Node(ExprKind::kCall);
        // Operand 0 is what is called and the arguments follow in order, so a call without
        // arguments has one operand.
        call.operands.push_back(std::move(e));
        if (!cur_.IsPunct(")")) {
          while (true) {
            // Arguments are full conditions, so comparisons and "and" or "or" may appear in them.
            ASSIGN_OR_RETURN(Expr argument, ParseOr());
            call.operands.push_back(std::move(argument));
            if (!cur_.IsPunct(",")) break;
            RETURN_IF_ERROR(Advance());
          }
        }
        RETURN_IF_ERROR(ExpectPunct(")"));
        e = std::move(call);
      } else {
        break;
      }
    }
    return e;
  }

  errors::Result<Expr> ParsePrimary() {
    Expr e;
    // Cases that leave the switch with break have used exactly one token, which the shared Advance
    // at the end steps over. Cases that return have moved on by themselves.
    switch (cur_.kind) {
      case TokenKind::kInteger:
        e = Node(ExprKind::kInteger);
        e.integer = cur_.integer;
        break;
      case TokenKind::kFloat:
        e = Node(ExprKind::kFloat);
        e.real = cur_.real;
        break;
      case TokenKind::kText:
        e = Node(ExprKind::kText);
        e.text = std::string(cur_.body);
        break;
      case TokenKind::kRegex:
        e = Regex();
        break;
      case TokenKind::kIdentifier:
        e = Node(ExprKind::kIdentifier);
        e.text = std::string(cur_.text);
        break;
      case TokenKind::kKeyword:
        // Other keywords, such as "them" or "all", cannot stand as an operand.
        if (cur_.text != "true" && cur_.text != "false" &&
            cur_.text != "filesize" && cur_.text != "entrypoint") {
          return Expected("an expression");
        }
        e = Node(ExprKind::kKeyword);
        e.text = std::string(cur_.text);
        break;
      case TokenKind::kStringId:
        return ParseStringReference(ExprKind::kStringIdentifier);
      case TokenKind::kStringCount:
        return ParseStringReference(ExprKind::kStringCount);
      case TokenKind::kStringOffset:
        return ParseStringReference(ExprKind::kStringOffset);
      case TokenKind::kStringLength:
        return ParseStringReference(ExprKind::kStringLength);
      case TokenKind::kPunct:
        if (cur_.text == "(") {
          RETURN_IF_ERROR(Advance());
          Nested nested(*this);
          RETURN_IF_ERROR(CheckDepth());
          ASSIGN_OR_RETURN(Expr inner, ParseOr());
          RETURN_IF_ERROR(ExpectPunct(")"));
          // Parentheses stay in the tree as a node. This also keeps chains apart: "(a + b) + c"
          // has two operands, the group and c, rather than three.
          return Unary(ExprKind::kGroup, std::move(inner));
        }
        return Expected("an expression");
      // Reached at the end of the input and for a wildcard such as "$a*" outside a set.
      default:
        return Expected("an expression");
    }
    RETURN_IF_ERROR(Advance());
    return e;
  }

  errors::Result<Expr> ParseStringReference(ExprKind kind) {
    Expr e = Node(kind);
    e.text = std::string(cur_.body);
    RETURN_IF_ERROR(Advance());
    // Each kind takes only its own suffixes: "$a at 0", "$a in (0..9)", "#a in (0..9)", "@a[1]",
    // "!a[1]". One that does not fit is left unread, so the caller fails on it, as with "#a at 5".
    if (kind == ExprKind::kStringIdentifier && cur_.IsKeyword("at")) {
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(Expr position, ParseNestedArithmetic());
      e.position = Boxed(std::move(position));
    } else if ((kind == ExprKind::kStringIdentifier ||
                kind == ExprKind::kStringCount) &&
               cur_.IsKeyword("in")) {
      RETURN_IF_ERROR(Advance());
      ASSIGN_OR_RETURN(Expr range, ParseRange());
      e.range = Boxed(std::move(range));
    } else if ((kind == ExprKind::kStringOffset ||
                kind == ExprKind::kStringLength) &&
               cur_.IsPunct("[")) {
      ASSIGN_OR_RETURN(Expr index, ParseIndex());
      e.index = Boxed(std::move(index));
    }
    return e;
  }

  // Stands behind the current token, or behind the token read ahead if there is one.
  Lexer lexer_;
  Token cur_;
  std::optional<Token> peek_;
  int depth_ = 0;
};

}  // namespace

errors::Error ForEachRule(std::string_view source,
                          const std::function<errors::Error(Rule)>& visit) {
  // Checked before any token is read, so an oversized source is refused without visiting a single
  // rule.
  if (source.size() > kMaxSourceBytes) {
    return errors::Errorf("{} ({} bytes)", errors::W(ErrSourceTooLarge),
                          source.size());
  }
  return Parser(source).ForEach(visit);
}

errors::Result<std::vector<Rule>> ParseRules(std::string_view source) {
  std::vector<Rule> rules;
  // All or nothing: after an error the rules collected so far are discarded. A source without
  // rules gives an empty vector, not an error.
  RETURN_IF_ERROR(ForEachRule(source, [&rules](Rule rule) {
    rules.push_back(std::move(rule));
    return errors::OK();
  }));
  return rules;
}

}  // namespace kelto::yara
