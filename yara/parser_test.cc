/*
 * Feeds small rule texts to the parser and checks the returned tree, the exact error messages and
 * the input limits at their edges. ParseRules is the usual entry: a test first asserts that the
 * result is ok, or that it is not, and only then reads the rules or the error. ForEachRule is
 * driven with a callback that records names, which shows the order of visits and where reading
 * stops. One test also sends a parsed rule through CanonicalText. The tests share no state apart
 * from a text-repeating helper, so they can run in any order.
 */
#include "yara/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yara/canonical.h"

namespace kelto::yara {
namespace {

TEST(ParseRulesTest, YieldsRulesWithTheirParts) {
  auto rules = ParseRules(R"(
import "pe"
private rule first : T1 T2 {
  meta:
    text = "a\x41"
    number = -0x10
    flag = true
  strings:
    $t = "abc" wide xor(1-3) base64("ALPHA")
    $r = /re+/i private
    $h = { 4D ?A ~B? [2-] ( 01 | 02 03 ) }
    $ = "anon"
  condition:
    $t and pe.is_pe
}
global private rule second { condition: false }
rule third { condition: true }
)");
  // ASSERT ends the test here on failure, which matters because the lines below dereference the
  // result and index into it.
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  ASSERT_EQ(rules->size(), 3u);
  const Rule& r = (*rules)[0];
  EXPECT_EQ(r.name, "first");
  EXPECT_EQ(r.line, 3);
  EXPECT_TRUE(r.is_private);
  EXPECT_FALSE(r.is_global);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"T1", "T2"}));

  ASSERT_EQ(r.metas.size(), 3u);
  EXPECT_EQ(r.metas[0].key, "text");
  EXPECT_EQ(r.metas[0].kind, Meta::Kind::kText);
  // Meta text keeps its escape as written: the value is the five characters a, backslash, x, 4, 1,
  // not the decoded "aA".
  EXPECT_EQ(r.metas[0].text, "a\\x41");
  EXPECT_EQ(r.metas[1].kind, Meta::Kind::kInteger);
  // The sign and the hex digits are folded into one value, so -0x10 becomes -16.
  EXPECT_EQ(r.metas[1].integer, -16);
  EXPECT_EQ(r.metas[2].kind, Meta::Kind::kBoolean);
  EXPECT_TRUE(r.metas[2].boolean);

  ASSERT_EQ(r.strings.size(), 4u);
  const String& t = r.strings[0];
  // The identifier is stored without its leading "$".
  EXPECT_EQ(t.identifier, "t");
  EXPECT_EQ(t.kind, String::Kind::kText);
  EXPECT_EQ(t.value, "abc");
  EXPECT_TRUE(t.modifiers.wide);
  // Writing only "wide" leaves ascii unset; the tree records what the source says and does not
  // fill in a default.
  EXPECT_FALSE(t.modifiers.ascii);
  EXPECT_TRUE(t.modifiers.xor_);
  EXPECT_EQ(t.modifiers.xor_min, 1);
  EXPECT_EQ(t.modifiers.xor_max, 3);
  EXPECT_TRUE(t.modifiers.base64);
  EXPECT_FALSE(t.modifiers.base64wide);
  // The alphabet here has only five characters and still parses, so its length is not checked at
  // this stage.
  EXPECT_EQ(t.modifiers.base64_alphabet, "ALPHA");

  const String& re = r.strings[1];
  EXPECT_EQ(re.kind, String::Kind::kRegex);
  // The slashes and the trailing flag are stripped from the value. The "i" after the closing slash
  // ends up in regex_nocase, while the word "private" after it lands in the modifiers.
  EXPECT_EQ(re.value, "re+");
  EXPECT_TRUE(re.regex_nocase);
  EXPECT_FALSE(re.regex_dotall);
  EXPECT_TRUE(re.modifiers.is_private);

  const String& h = r.strings[2];
  EXPECT_EQ(h.kind, String::Kind::kHex);
  // The bytes before the jump form one run.
  ASSERT_EQ(h.hex.size(), 3u);
  EXPECT_EQ(h.hex[0].kind, HexToken::Kind::kBytes);
  // Each entry holds a value, a mask and a negation flag. A full byte 4D has mask FF; ?A fixes
  // only the low digit, giving 0A with mask 0F; ~B? fixes only the high digit, giving B0 with mask
  // F0, and sets the flag. Unknown digits are zero in the value.
  EXPECT_EQ(h.hex[0].bytes,
            (std::vector<HexByte>{
                {0x4D, 0xFF, false}, {0x0A, 0x0F, false}, {0xB0, 0xF0, true}}));
  EXPECT_EQ(h.hex[1].kind, HexToken::Kind::kJump);
  EXPECT_EQ(h.hex[1].jump_start, 2);
  // An open-ended jump such as [2-] has no end value at all, so code that reads jump_end must test
  // for its presence first.
  EXPECT_FALSE(h.hex[1].jump_end.has_value());
  EXPECT_EQ(h.hex[2].kind, HexToken::Kind::kAlternation);
  ASSERT_EQ(h.hex[2].alternatives.size(), 2u);
  ASSERT_EQ(h.hex[2].alternatives[1].size(), 1u);
  // Each alternative is a token list of its own, and adjacent bytes merge there too: "02 03" is
  // one token with two bytes, not two tokens.
  EXPECT_EQ(h.hex[2].alternatives[1][0].bytes,
            (std::vector<HexByte>{{0x02, 0xFF, false}, {0x03, 0xFF, false}}));

  // A bare "$" yields an empty identifier, so an empty name marks an anonymous string.
  EXPECT_EQ(r.strings[3].identifier, "");

  ASSERT_TRUE(r.condition.has_value());
  EXPECT_EQ(r.condition->kind, ExprKind::kOperation);
  // An operation keeps its operators apart from its operands: operator i stands between operands i
  // and i + 1, so two operands need one operator.
  ASSERT_EQ(r.condition->operators.size(), 1u);
  EXPECT_EQ(r.condition->operators[0], Operator::kAnd);
  EXPECT_EQ(r.condition->operands[0].kind, ExprKind::kStringIdentifier);
  EXPECT_EQ(r.condition->operands[1].kind, ExprKind::kMember);
  EXPECT_EQ(r.condition->operands[1].text, "is_pe");

  // Both words before "rule" are kept, whereas the first rule, with only "private", has is_global
  // false.
  EXPECT_TRUE((*rules)[1].is_private);
  EXPECT_TRUE((*rules)[1].is_global);
  EXPECT_EQ((*rules)[2].name, "third");
}

// Operators bind as in YARA: the tree's shape shows the precedence.
TEST(ParseRulesTest, Precedence) {
  // The expected grouping is (not (a == (1 + (2 * 3)))) or (b and c). The checks below walk down
  // from the loosest operator to the tightest.
  auto rules =
      ParseRules("rule p { condition: not a == 1 + 2 * 3 or b and c }");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  const Expr& e = *(*rules)[0].condition;
  ASSERT_EQ(e.kind, ExprKind::kOperation);
  EXPECT_EQ(e.operators, std::vector<Operator>{Operator::kOr});
  const Expr& lhs = e.operands[0];
  ASSERT_EQ(lhs.kind, ExprKind::kNot);
  // "not" takes the whole comparison as its operand; if it bound tighter than "==", this node
  // would be the plain identifier a.
  const Expr& eq = lhs.operands[0];
  ASSERT_EQ(eq.kind, ExprKind::kOperation);
  EXPECT_EQ(eq.operators, std::vector<Operator>{Operator::kEq});
  const Expr& sum = eq.operands[1];
  EXPECT_EQ(sum.operators, std::vector<Operator>{Operator::kAdd});
  // The right operand of the sum is itself a product, so 1 + 2 * 3 groups as 1 + (2 * 3).
  EXPECT_EQ(sum.operands[1].operators, std::vector<Operator>{Operator::kMul});
  EXPECT_EQ(e.operands[1].operators, std::vector<Operator>{Operator::kAnd});
}

TEST(ParseRulesTest, OnlyImportsIncludesAndComments) {
  auto rules =
      ParseRules("import \"pe\"\ninclude \"/etc/passwd\"\n// c\n/* d */\n");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  EXPECT_TRUE(rules->empty());
  // Empty text is a success with zero rules, so callers cannot take an empty list as a sign of
  // failure.
  auto empty = ParseRules("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// One row of the error table: a label for the failure trace, the text to parse, and the complete
// message expected, line number included.
struct ErrorCase {
  const char* name;
  std::string source;
  const char* want;
};

TEST(ParseRulesTest, SyntaxErrors) {
  // Some rows sit right at an edge. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. 9007199254740992 is 2^53 and fits, but MB multiplies it by 2^20, and the
  // product 2^73 would wrap to 0 in 64 bits, so the check must cover the suffix. An unterminated
  // comment is reported on the line where it opens, a carriage return with its newline counts as
  // one line, and newlines inside comments and hex strings count as well.
  const ErrorCase cases[] = {
      {"no condition", "rule a {\n}",
       "line 2: expected \"condition\", found \"}\""},
      {"no name", "rule { condition: true }",
       "line 1: expected a rule name, found \"{\""},
      {"keyword as name", "rule all { condition: true }",
       "line 1: expected a rule name, found \"all\""},
      {"missing brace", "rule a condition: true }",
       "line 1: expected \"{\", found \"condition\""},
      {"end of input", "rule a {\n condition:\n",
       "line 3: expected an expression, found end of input"},
      {"unclosed rule", "rule a { condition: true",
       "line 1: expected \"}\", found end of input"},
      {"empty meta", "rule a { meta: condition: true }",
       "line 1: expected a meta key, found \"condition\""},
      {"bad meta value", "rule a { meta: k = 1.5 condition: true }",
       "line 1: expected a text, an integer, \"true\" or \"false\", found "
       "\"1.5\""},
      {"empty strings", "rule a { strings: condition: true }",
       "line 1: expected a string identifier, found \"condition\""},
      {"unterminated string",
       "rule a {\n strings:\n  $a = \"abc\n condition: $a }",
       "line 3: unterminated text string"},
      {"illegal escape", "rule a { strings: $a = \"a\\qb\" condition: $a }",
       "line 1: illegal escape sequence in text string"},
      {"short hex escape", "rule a { condition: \"\\x4\" }",
       "line 1: illegal escape sequence in text string"},
      {"empty text string", "rule a { strings: $a = \"\" condition: $a }",
       "line 1: empty text string $a"},
      {"unterminated regex", "rule a {\n strings: $a = /abc\n condition: $a }",
       "line 2: unterminated regular expression"},
      {"unterminated comment", "rule a {\n /* open\n condition: true }",
       "line 2: unterminated comment"},
      {"unexpected character", "rule a { condition: true ` }",
       "line 1: unexpected character '`'"},
      {"unexpected byte", "rule a { condition: \x01 }",
       "line 1: unexpected byte 0x01"},
      {"integer too large", "rule a { condition: 9223372036854775808 }",
       "line 1: integer 9223372036854775808 is too large"},
      {"size suffix too large", "rule a { condition: 9007199254740992MB }",
       "line 1: integer 9007199254740992MB is too large"},
      {"duplicated modifier",
       "rule a { strings: $a = \"x\" wide wide condition: $a }",
       "line 1: duplicated modifier \"wide\""},
      {"xor key out of range",
       "rule a { strings: $a = \"x\" xor(256) condition: $a }",
       "line 1: xor key 256 is out of range 0-255"},
      {"reversed xor range",
       "rule a { strings: $a = \"x\" xor(5-2) condition: $a }",
       "line 1: invalid xor range 5-2"},
      {"xor on regex", "rule a { strings: $a = /x/ xor condition: $a }",
       "line 1: modifier \"xor\" is not allowed for regular expressions"},
      {"wide on hex", "rule a { strings: $a = { 41 } wide condition: $a }",
       "line 1: modifier \"wide\" is not allowed for hex strings"},
      {"two alphabets",
       "rule a { strings: $a = \"x\" base64(\"A\") base64wide(\"B\") "
       "condition: $a }",
       "line 1: base64 and base64wide must use the same alphabet"},
      {"split byte", "rule a {\n strings: $a = { 4 D }\n condition: $a }",
       "line 2: expected a second hex digit in hex string, found ' '"},
      {"bad hex digit", "rule a { strings: $a = { 4D GG } condition: $a }",
       "line 1: expected a byte in hex string, found 'G'"},
      {"empty hex", "rule a { strings: $a = { } condition: $a }",
       "line 1: expected a byte in hex string, found '}'"},
      {"leading jump", "rule a { strings: $a = { [2] 4D } condition: $a }",
       "line 1: a hex string or alternative cannot begin or end with a jump"},
      {"trailing jump in alternative",
       "rule a { strings: $a = { 4D ( 5A [2] | 90 ) } condition: $a }",
       "line 1: a hex string or alternative cannot begin or end with a jump"},
      {"reversed jump",
       "rule a { strings: $a = { 4D [3-2] 5A } condition: $a }",
       "line 1: invalid jump range [3-2]"},
      {"zero jump", "rule a { strings: $a = { 4D [0] 5A } condition: $a }",
       "line 1: invalid jump length [0]"},
      {"unbounded jump in alternation",
       "rule a { strings: $a = { 4D ( 5A [-] 90 | 00 ) } condition: $a }",
       "line 1: unbounded jumps are not allowed inside an alternation"},
      {"negated wildcard", "rule a { strings: $a = { 4D ~?? } condition: $a }",
       "line 1: \"~??\" is not allowed in a hex string"},
      {"unclosed hex", "rule a { strings: $a = { 4D ( 5A } condition: $a }",
       "line 1: expected \"|\" or \")\" in hex string, found '}'"},
      {"matches without regex", "rule a { condition: a matches \"x\" }",
       "line 1: expected a regular expression, found text string"},
      {"of without set", "rule a { condition: any of x }",
       "line 1: expected \"them\" or \"(\", found \"x\""},
      {"quantifier without of", "rule a { condition: all }",
       "line 1: expected \"of\", found \"}\""},
      {"in without range", "rule a { condition: $a in (1, 2) }",
       "line 1: expected a range (low..high)"},
      {"loop body without parentheses",
       "rule a { condition: for any i in (1..2) : i }",
       "line 1: expected \"(\", found \"i\""},
      {"wildcard outside a set", "rule a { condition: $a* }",
       "line 1: expected an expression, found \"$a*\""},
      {"them outside a set", "rule a { condition: them }",
       "line 1: expected an expression, found \"them\""},
      {"line count with carriage returns",
       "rule a {\r\n condition:\r\n  true and\r\n}\r\n",
       "line 4: expected an expression, found \"}\""},
      {"line count after a block comment and a hex string",
       "rule a {\n strings: $h = { 41 /* x\n y */\n 42 }\n /*\n\n*/ "
       "condition: $h or\n}",
       "line 8: expected an expression, found \"}\""},
      {"error on a later line",
       "rule ok { condition: true }\n\nrule bad {\n condition:\n  1 +\n}",
       "line 6: expected an expression, found \"}\""},
  };
  for (const ErrorCase& c : cases) {
    // Adds the row's label to any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto rules = ParseRules(c.source);
    // A row that parses by mistake ends the whole test, because reading an error from a successful
    // result makes no sense; a wrong message only marks the row and lets the loop go on.
    ASSERT_FALSE(rules.ok());
    EXPECT_EQ(rules.error().Message(), c.want);
    // Matching text is not enough: the error must also be reachable as a SyntaxError, which is how
    // a caller gets at line() and what().
    EXPECT_NE(errors::As<SyntaxError>(rules.error()), nullptr);
  }
}

// Joins n copies of `part`; zero or a negative n gives an empty string.
std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

TEST(ParseRulesTest, NestingLimit) {
  // Exactly 100 pairs of parentheses must still parse; the first source below has 101 and must
  // fail, which pins the limit as inclusive.
  std::string deepest = "rule a { condition: " + Repeat("(", kMaxNesting) +
                        "true" + Repeat(")", kMaxNesting) + " }";
  auto ok = ParseRules(deepest);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();

  // The remaining sources recurse through different constructs: "not", unary minus, call arguments
  // and string positions. At 100000 levels the check has to fire on the way down, before the stack
  // runs out. The "f(" source never closes its parentheses, so the depth error must also come
  // before any complaint about a missing ")".
  const std::string too_deep[] = {
      "rule a { condition: " + Repeat("(", kMaxNesting + 1) + "true" +
          Repeat(")", kMaxNesting + 1) + " }",
      "rule a { condition: " + Repeat("not ", 100000) + "true }",
      "rule a { condition: " + Repeat("-", 100000) + "1 }",
      "rule a { condition: " + Repeat("f(", 100000) + " }",
      "rule a { condition: " + Repeat("$a at ", 100000) + "0 }",
  };
  for (const std::string& source : too_deep) {
    auto rules = ParseRules(source);
    ASSERT_FALSE(rules.ok());
    // The message spells out 100 in full, so changing kMaxNesting means changing this text and the
    // one for hex strings below.
    EXPECT_EQ(rules.error().Message(),
              "line 1: expression nested more than 100 levels deep");
  }

  // Hex alternations have their own message. These are never closed either, so the depth limit has
  // to be reached before the missing ")" is noticed.
  std::string hex = "rule a { strings: $a = { " + Repeat("( 41 ", 100000) +
                    " } condition: $a }";
  auto rules = ParseRules(hex);
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().Message(),
            "line 1: hex string alternations nested more than 100 levels deep");
}

// Long chains of one precedence level form one node, so neither the parser
// nor the printer recurses once per operand.
TEST(ParseRulesTest, LongChainsStayFlat) {
  std::string source =
      "rule a { condition: x" + Repeat(" or x - 1 + y", 20000) + " }";
  auto rules = ParseRules(source);
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  const Expr& e = *(*rules)[0].condition;
  // The first x plus one operand for each of the 20000 repeats. A nested tree would show two
  // operands here.
  EXPECT_EQ(e.operands.size(), 20001u);
  auto text = CanonicalText((*rules)[0]);
  ASSERT_TRUE(text.ok());
  // Each repeat must add exactly its own 13 characters to the printed rule, so the total is 29 +
  // 20000 * 13 = 260029. Extra parentheses or line breaks from the printer would change the size.
  EXPECT_EQ(text->size(),
            std::string("rule a {\n  condition:\n    x\n}").size() +
                20000 * std::string(" or x - 1 + y").size());
}

// Rules are handed over one at a time, each before the next is read: a
// syntax error further on comes after the rules before it, and the
// visitor's own error stops the reading.
TEST(ParseRulesTest, ForEachRuleVisitsInOrder) {
  std::vector<std::string> seen;
  // The third rule is cut off after its brace, so the visitor must have received a and b before
  // the error appears.
  errors::Error err = ForEachRule(
      "rule a { condition: true } rule b { condition: true } rule c {",
      [&seen](Rule rule) {
        seen.push_back(rule.name);
        return errors::OK();
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(errors::As<SyntaxError>(err), nullptr) << err.Message();

  // Without this the names from the first run would still be in the list and the check below would
  // fail.
  seen.clear();
  const errors::Error stop = errors::New("stop");
  err = ForEachRule("rule a { condition: true } rule b { condition: true }",
                    [&](Rule rule) {
                      seen.push_back(rule.name);
                      return stop;
                    });
  // Rule b is valid, so its absence can come only from the visitor's error and not from the
  // parser.
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(err, stop);
}

TEST(ParseRulesTest, SourceSizeLimit) {
  // Blanks alone parse as a text without rules, so the one byte above the limit is the only reason
  // this can fail.
  std::string source(kMaxSourceBytes + 1, ' ');
  auto rules = ParseRules(source);
  ASSERT_FALSE(rules.ok());
  // The returned error wraps ErrSourceTooLarge and adds the actual byte count, so it is matched
  // with Is rather than by comparing messages alone.
  EXPECT_TRUE(errors::Is(rules.error(), ErrSourceTooLarge));
  EXPECT_EQ(rules.error().Message(),
            "yara: rule text larger than 64 MiB (67108865 bytes)");

  // Dropping a single byte brings the text to exactly 67108864 bytes, which must be accepted: the
  // limit is inclusive.
  source.resize(kMaxSourceBytes);
  auto at_limit = ParseRules(source);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
}

}  // namespace
}  // namespace kelto::yara
