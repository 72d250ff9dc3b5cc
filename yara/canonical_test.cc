/*
 * Checks the printer mostly through the parser: a source is parsed, printed and compared with the
 * expected bytes. The golden table is used twice, first from source to canonical text and then
 * with the canonical text as the source, which must come back unchanged. Two further tests parse
 * the printed text again and compare the trees, for floating-point values and for texts with bytes
 * that are not UTF-8. The latter rests on WrittenBytes, which has its own test here. The last two
 * tests build a rule by hand, so no parser takes part in them.
 */
#include "yara/canonical.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/strutils/utf8.h"
#include "yara/parser.h"
#include "yara/testing/written_bytes.h"

namespace kelto::yara {
namespace {

using testutil::WrittenBytes;

// One row of the table that two tests share, so a new row has to satisfy both: `source` must print
// as `want`, and `want` must parse and print as itself.
struct GoldenCase {
  const char* name;
  // A zero byte would end the C string, so a row can hold one just as the written escape \x00. A
  // C++ hex escape takes in every hex digit after it, which is why a literal is split between
  // "\xE9" and a following "A".
  const char* source;
  const char* want;
};

// Each source holds one rule; `want` is its canonical text.
const GoldenCase kGolden[] = {
    {"minimal", "rule a { condition: true }",
     "rule a {\n  condition:\n    true\n}"},
    {"layout and comments dropped",
     "import \"pe\"\ninclude \"other.yar\"\n// note\n/* block\n comment */\n"
     "rule\n  layout\n{\n condition :\n  false // trailing\n}\n",
     "rule layout {\n  condition:\n    false\n}"},
    {"carriage returns and tabs",
     "rule\tcrlf\r\n{\r\n\tstrings:\r\n\t\t$a = \"x\"\r\n\tcondition:\r\n"
     "\t\t$a\r\n}\r\n",
     "rule crlf {\n  strings:\n    $a = \"x\"\n  condition:\n    $a\n}"},
    {"tags", "rule t : One two_2 { condition: true }",
     "rule t : One two_2 {\n  condition:\n    true\n}"},
    {"meta without strings",
     R"(rule m { meta: s = "a\x41\"b\\\t" n = 42 neg = -7 h = 0x10 )"
     R"(neg_hex = -0x10 big = 1KB yes = true no = false empty = "" )"
     R"(condition: true })",
     "rule m {\n  meta:\n    s = \"a\\x41\\\"b\\\\\\t\"\n    n = 42\n"
     "    neg = -7\n    h = 16\n    neg_hex = -16\n    big = 1024\n"
     "    yes = true\n    no = false\n    empty = \"\"\n  condition:\n"
     "    true\n}"},
    {"text string modifiers in fixed order",
     R"(rule s { strings: $a = "x" wide ascii $b = "y" private fullword nocase )"
     R"($c = "z" xor(0-255) $d = "w" xor(3-3) $e = "v" xor(0x10) )"
     R"($f = "u" xor(1-5) wide $g = "t" xor condition: any of them })",
     "rule s {\n  strings:\n    $a = \"x\" ascii wide\n"
     "    $b = \"y\" nocase fullword private\n    $c = \"z\" xor\n"
     "    $d = \"w\" xor(3)\n    $e = \"v\" xor(16)\n"
     "    $f = \"u\" wide xor(1-5)\n    $g = \"t\" xor\n  condition:\n"
     "    any of them\n}"},
    {"base64 and alphabets",
     R"(rule b { strings: $a = "x" base64wide base64 $b = "y" base64("AB\x41") )"
     R"($c = "z" base64wide("Q") base64 $d = "w" private base64 condition: $a })",
     "rule b {\n  strings:\n    $a = \"x\" base64 base64wide\n"
     "    $b = \"y\" base64(\"AB\\x41\")\n"
     "    $c = \"z\" base64(\"Q\") base64wide(\"Q\")\n"
     "    $d = \"w\" private base64\n  condition:\n    $a\n}"},
    {"anonymous strings",
     R"(rule anon { strings: $ = "a" $ = { 41 } condition: all of them })",
     "rule anon {\n  strings:\n    $ = \"a\"\n    $ = { 41 }\n  condition:\n"
     "    all of them\n}"},
    {"regular expressions",
     R"(rule r { strings: $a = /ab\/c[0-9]+\d{2}/is wide ascii nocase )"
     R"($b = /x/ fullword private $c = /y/s $d = /z/i condition: $a })",
     "rule r {\n  strings:\n    $a = /ab\\/c[0-9]+\\d{2}/is ascii wide nocase\n"
     "    $b = /x/ fullword private\n    $c = /y/s\n    $d = /z/i\n"
     "  condition:\n    $a\n}"},
    {"hex bytes, nibbles and negation",
     "rule h { strings: $a = {4d5A ?? ?a B? ~4D ~?f ~e?} private condition: $a "
     "}",
     "rule h {\n  strings:\n    $a = { 4D 5A ?? ?A B? ~4D ~?F ~E? } private\n"
     "  condition:\n    $a\n}"},
    {"hex jumps",
     "rule j { strings: $a = { 4D [-] 5A [5-] 90 [0-3] 01 [3] 02 [2-2] 03 "
     "[0-0] 04 [ 1 - 9 ] 05 [0-] 06 } condition: $a }",
     "rule j {\n  strings:\n    $a = { 4D [-] 5A [5-] 90 [0-3] 01 [3] 02 [2] "
     "03 [0-0] 04 [1-9] 05 [-] 06 }\n  condition:\n    $a\n}"},
    {"hex alternations over lines with comments",
     "rule alt {\n strings:\n  $a = { 4D ( 5A | 90 [1-2] 91 // one\n"
     " | ( 01 | 02 ) /* two */ ) 00 ( 03 ) }\n condition:\n  $a\n}",
     "rule alt {\n  strings:\n    $a = { 4D ( 5A | 90 [1-2] 91 | ( 01 | 02 ) ) "
     "00 ( 03 ) }\n  condition:\n    $a\n}"},
    {"boolean precedence and groups kept",
     "rule p { condition: a or b and not c or (d or e) and ((f)) }",
     "rule p {\n  condition:\n    a or b and not c or (d or e) and ((f))\n}"},
    {"arithmetic and bitwise operators",
     R"(rule ar { condition: 1 + 2 * 3 - 4 \ 2 % 3 == ~x & 0xFF | y ^ z << 2 >> 1 })",
     "rule ar {\n  condition:\n    1 + 2 * 3 - 4 \\ 2 % 3 == ~x & 255 | y ^ z "
     "<< 2 >> 1\n}"},
    {"unary minus and comparisons",
     "rule c { condition: -1 < -x and a - -1 > 0 and b <= 2 and c >= 3 and "
     "d != 4 and - (e) == 5 }",
     "rule c {\n  condition:\n    -1 < -x and a - -1 > 0 and b <= 2 and c >= 3 "
     "and d != 4 and -(e) == 5\n}"},
    {"string operators",
     R"(rule so { condition: a contains "x" and b icontains "y" and )"
     R"(c startswith "\x00" and d istartswith "z" and e endswith "w" and )"
     R"(f iendswith "v" and g iequals "U" and h matches /a.b/is and )"
     R"(i matches /c/ })",
     "rule so {\n  condition:\n    a contains \"x\" and b icontains \"y\" and "
     "c startswith \"\\x00\" and d istartswith \"z\" and e endswith \"w\" and "
     "f iendswith \"v\" and g iequals \"U\" and h matches /a.b/is and "
     "i matches /c/\n}"},
    {"string references",
     "rule sr { strings: $a = \"a\" condition: $a at 100 + 1 and $a in "
     "(0..filesize) and #a in (0 .. 100) > 2 and @a[1] == 0 and !a[ 2 ] > 1 "
     "and @a > 0 and !a < 9 and #a == 2 and $a at entrypoint }",
     "rule sr {\n  strings:\n    $a = \"a\"\n  condition:\n    $a at 100 + 1 "
     "and $a in (0..filesize) and #a in (0..100) > 2 and @a[1] == 0 and "
     "!a[2] > 1 and @a > 0 and !a < 9 and #a == 2 and $a at entrypoint\n}"},
    {"module calls, members, subscripts and numbers",
     "import \"pe\" import \"math\"\n"
     "rule mod { condition: pe.exports(\"x\") and math.entropy(0, filesize) >= "
     "7.5 and x > 1.23456789 and pe.sections[0].name == \".text\" and "
     "uint16(0) == 0x5A4D and filesize < 1MB and pe.exports(/foo/i) and "
     "f() and 0o17 == 15 and 1.0000005 < 2.0 }",
     "rule mod {\n  condition:\n    pe.exports(\"x\") and math.entropy(0, "
     "filesize) >= 7.500000 and x > 1.23456789 and pe.sections[0].name == "
     "\".text\" and uint16(0) == 23117 and filesize < 1048576 and "
     "pe.exports(/foo/i) and f() and 15 == 15 and 1.0000005 < 2.000000\n}"},
    {"bytes that are not UTF-8",
     "rule u { meta: m = \"caf\xE9 \xC3\xA9\" strings: $a = \"\xFF\\x41\xE9"
     "A\" "
     "base64(\"\xE9\") $r = /\xE9[\xE0-\xEF]\\\xE9\\\xC3\xA9\\\\\xE9/ "
     "condition: "
     "$a and $r and \"\xC0\x80\" == \"\xED\xA0\x80\xF4\x90\x80\x80\" and "
     "\"\xF0\x9F\x98\x80\" matches /\xC3/ }",
     "rule u {\n  meta:\n    m = \"caf\\xE9 \xC3\xA9\"\n  strings:\n"
     "    $a = \"\\xFF\\x41\\xE9A\" base64(\"\\xE9\")\n"
     "    $r = /\\xE9[\\xE0-\\xEF]\\xE9\\\xC3\xA9\\\\\\xE9/\n  condition:\n"
     "    $a and $r and \"\\xC0\\x80\" == "
     "\"\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\" "
     "and \"\xF0\x9F\x98\x80\" matches /\\xC3/\n}"},
    {"defined and not",
     "rule d { condition: defined pe.x and not defined y and not not z }",
     "rule d {\n  condition:\n    defined pe.x and not defined y and not not "
     "z\n}"},
    {"of expressions",
     "rule o { strings: $a1 = \"a\" $b = \"b\" condition: 50% of them and "
     "any of ($a*, $b) and all of them and none of ($a*) and 2 of ($a1, $b) "
     "in (0..100) and any of them at 0 and any of (r1, r2*) and x of ($*) "
     "and (1 + 1) of them and 10 % 3 of them }",
     "rule o {\n  strings:\n    $a1 = \"a\"\n    $b = \"b\"\n  condition:\n"
     "    50% of them and any of ($a*, $b) and all of them and none of ($a*) "
     "and 2 of ($a1, $b) in (0..100) and any of them at 0 and any of (r1, "
     "r2*) and x of ($*) and (1 + 1) of them and 10 % 3 of them\n}"},
    {"loops",
     "rule l { strings: $a = \"a\" condition: for any of ($a, $b) : ($ at 0) "
     "and for all i in (1..#a) : (@a[i] < 100) and for any k, v in dict : "
     "(k == \"x\" and v) and for 2 i in (1, 2, 3) : (i > 1) and for all s in "
     "pe.sections : (s.size > 0) and for 50% of them : (# > 1) and for any "
     "of them : (# > 0 and @[1] > 0 and ![1] > 0 and ! > 0 and @ > 0) and "
     "for none i in (0) : (true) }",
     "rule l {\n  strings:\n    $a = \"a\"\n  condition:\n    for any of ($a, "
     "$b) : ($ at 0) and for all i in (1..#a) : (@a[i] < 100) and for any "
     "k,v in dict : (k == \"x\" and v) and for 2 i in (1, 2, 3) : (i > 1) "
     "and for all s in pe.sections : (s.size > 0) and for 50% of them : (# > "
     "1) and for any of them : (# > 0 and @[1] > 0 and ![1] > 0 and ! > 0 "
     "and @ > 0) and for none i in (0) : (true)\n}"},
    {"everything together",
     "rule all_sections : tag {\n meta:\n  author = \"me\"\n strings:\n"
     "  $t = \"text\" nocase\n  $h = { 01 02 }\n condition:\n  $t or $h\n}",
     "rule all_sections : tag {\n  meta:\n    author = \"me\"\n  strings:\n"
     "    $t = \"text\" nocase\n    $h = { 01 02 }\n  condition:\n"
     "    $t or $h\n}"},
};

// For instance, the row with xor(3-3) expects xor(3), and the one with 0x5A4D expects 23117: the
// rows pin the chosen spellings as well as the layout.
TEST(CanonicalTextTest, GoldenTable) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    auto rules = ParseRules(c.source);
    ASSERT_TRUE(rules.ok()) << rules.error().Message();
    // The rule is read by index below, so the count must be asserted first. A failed ASSERT leaves
    // the whole test and skips the remaining rows, whereas a failed EXPECT lets them run; the
    // trace names the row in either case.
    ASSERT_EQ(rules->size(), 1u);
    auto text = CanonicalText((*rules)[0]);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

// The canonical text parses again to one rule with the same text.
TEST(CanonicalTextTest, IdempotentOverGoldenTable) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    // The canonical text is now the input. This catches a spelling that looks right but reads back
    // differently: if "[0-0]" were printed as "[-]", for example, the jump would have become
    // unbounded.
    auto rules = ParseRules(c.want);
    ASSERT_TRUE(rules.ok()) << rules.error().Message();
    ASSERT_EQ(rules->size(), 1u);
    auto text = CanonicalText((*rules)[0]);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

// A floating-point literal keeps its value: six places when they read back
// as the same number, otherwise the shortest form that does.
TEST(CanonicalTextTest, FloatsKeepTheirValue) {
  // The rows cover both branches of the printer. 0.1 is not exact in binary, yet 0.100000 reads
  // back as the same double, so six places stay. 0.0000001 would become 0.000000 and takes the
  // shortest form instead. In the last row the .5 is already lost in parsing, since doubles near
  // 1e22 lie about two million apart; the value is a whole number and six zeros are exact.
  const struct {
    const char* literal;
    const char* want;
  } cases[] = {
      {"7.25", "7.250000"},
      {"0.0", "0.000000"},
      {"0.1", "0.100000"},
      {"0.123456", "0.123456"},
      {"0.0000001", "0.0000001"},
      {"1.0000005", "1.0000005"},
      {"0.1234567", "0.1234567"},
      {"0.33333333333333333333", "0.3333333333333333"},
      {"123456789.123456789", "123456789.12345679"},
      {"10000000000000000000000.5", "10000000000000000000000.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // The literal is the right side of ">", which makes it operands[1] of the condition in the
    // comparison at the end of the loop.
    const std::string source =
        std::string("rule f { condition: x > ") + c.literal + " }";
    auto rules = ParseRules(source);
    ASSERT_TRUE(rules.ok()) << rules.error().Message();
    auto text = CanonicalText((*rules)[0]);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              std::string("rule f {\n  condition:\n    x > ") + c.want + "\n}");
    auto again = ParseRules(*text);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // Compared exactly, without a tolerance, because the promise is the same double and not a
    // close one. The text comparison above could not show this: it would accept a wrong number
    // that the table also expects.
    EXPECT_EQ((*again)[0].condition->operands[1].real,
              (*rules)[0].condition->operands[1].real);
  }
}

// The meaning checks below compare texts by the bytes they stand for; an
// escape decoded wrongly, or not at all, would let a printer fault pass.
TEST(WrittenBytesTest, DecodesEscapes) {
  // The rows mark the limits of decoding. Four characters such as \x4a become one byte, while an
  // incomplete escape and other escapes such as \n stay as written. In \\x41 the first backslash
  // takes the second, so x41 is plain text. A backslash before a byte of 0x80 or more is dropped,
  // which makes an escaped raw byte equal to the \xNN that the printer writes for the pair.
  struct Case {
    const char* name;
    std::string written;
    std::string want;
  } cases[] = {
      {"plain text", "abc", "abc"},
      {"hex escapes, either case", "\\x41\\x4a\\x4A\\xff", "AJJ\xff"},
      {"hex escape with one digit", "a\\x4", "a\\x4"},
      {"hex escape with a non-digit", "\\xg1", "\\xg1"},
      {"other escapes kept", "\\n\\\"\\t", "\\n\\\"\\t"},
      {"escaped backslash starts no escape", "\\\\x41", "\\\\x41"},
      {"escaped byte of 0x80 or more", "\\\xC3\\\x80", "\xC3\x80"},
      {"backslash at the end", "a\\", "a\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrittenBytes(c.written), c.want);
  }
}

// Every byte that is not UTF-8, alone, after a valid sequence or after a
// backslash in a pattern, prints as an escape of the same byte wherever
// the source keeps a text: the canonical text is UTF-8 and stands for the
// same bytes.
TEST(CanonicalTextTest, TextsAreUtf8AndMeanTheSame) {
  std::vector<std::string> pieces;
  // An int counter, because a char could not go past 0xFF to end the loop. The 128 values give 384
  // pieces, three for each byte.
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string byte(1, static_cast<char>(b));
    pieces.push_back(byte);
    // The valid two-byte sequence in front must survive untouched. The "a" behind is no
    // continuation byte, so a lead byte such as 0xE2 stays incomplete and has to be escaped alone.
    pieces.push_back("\xC3\xA9" + byte + "a");
    // 0xC3 is a lead byte and cannot continue the one before it, so both are invalid. It also
    // leaves an unfinished sequence right before the closing quote or slash, where decoding runs
    // out of input.
    pieces.push_back(byte + "\xC3");
  }
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(testing::PrintToString(piece));
    // The piece stands once after a backslash and once bare. With 0xE9 the printer has to turn
    // both into \xE9, dropping the backslash in the first place; with a piece that starts with a
    // valid sequence, the backslash has to stay.
    const std::string pattern = "\\" + piece + "x" + piece;
    // Puts the piece in six places: the meta text, the string, its base64 alphabet, the string's
    // pattern, and a text and a pattern in the condition. They are printed from different
    // branches, and one that skipped the escaping would fail the UTF-8 check below.
    const std::string source =
        "rule u { meta: m = \"" + piece + "\" strings: $a = \"" + piece +
        "\" base64(\"" + piece + "\") $r = /" + pattern +
        "/ condition: $a and \"" + piece + "\" matches /" + pattern + "/ }";
    auto rules = ParseRules(source);
    ASSERT_TRUE(rules.ok()) << rules.error().Message();
    auto text = CanonicalText((*rules)[0]);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(strutils::IsValidUtf8(*text)) << *text;
    auto again = ParseRules(*text);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // `a` is the rule from the raw source and `b` the one from the printed text. Their stored
    // texts differ, one byte 0xE9 against the four characters \xE9, so both sides go through
    // WrittenBytes before they are compared.
    const Rule& a = (*rules)[0];
    const Rule& b = (*again)[0];
    EXPECT_EQ(WrittenBytes(b.metas[0].text), WrittenBytes(a.metas[0].text));
    EXPECT_EQ(WrittenBytes(b.strings[0].value),
              WrittenBytes(a.strings[0].value));
    EXPECT_EQ(WrittenBytes(b.strings[0].modifiers.base64_alphabet),
              WrittenBytes(a.strings[0].modifiers.base64_alphabet));
    // strings[1] is $r. Its pattern is where the printer may drop a backslash, which WrittenBytes
    // evens out on the source's side.
    EXPECT_EQ(WrittenBytes(b.strings[1].value),
              WrittenBytes(a.strings[1].value));
    // The condition is an "and" whose second operand is the "matches" operation; that one holds
    // the text as operand 0 and the pattern as operand 1.
    const Expr& match_a = a.condition->operands[1];
    const Expr& match_b = b.condition->operands[1];
    EXPECT_EQ(WrittenBytes(match_b.operands[0].text),
              WrittenBytes(match_a.operands[0].text));
    EXPECT_EQ(WrittenBytes(match_b.operands[1].text),
              WrittenBytes(match_a.operands[1].text));
  }
}

// Pins two things callers can use: the sentinel is still found by errors::Is through the wrapping,
// and the message starts with the rule's name, so a failure among many rules can be traced.
TEST(CanonicalTextTest, RuleWithoutConditionFails) {
  Rule rule;
  rule.name = "empty";
  auto text = CanonicalText(rule);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(errors::Is(text.error(), ErrNoCondition));
  EXPECT_EQ(text.error().Message(), "rule empty: yara: rule has no condition");
}

// A hand-built rule uses the same layout, whatever the parser saw.
TEST(CanonicalTextTest, HandBuiltRule) {
  Rule rule;
  rule.name = "built";
  String s;
  // Stored without the "$", which the printer puts in front; a name given as "$x" would print as
  // "$$x".
  s.identifier = "x";
  s.kind = String::Kind::kText;
  s.value = "v";
  s.modifiers.xor_ = true;
  // Equal bounds must print as the single number in xor(7), not as xor(7-7).
  s.modifiers.xor_min = 7;
  s.modifiers.xor_max = 7;
  rule.strings.push_back(s);
  Expr cond;
  // With neither `position` nor `range` set, this prints as "$x" alone. Tags and metas are left
  // empty as well, so the expected text has no ": " and no meta section.
  cond.kind = ExprKind::kStringIdentifier;
  cond.text = "x";
  rule.condition = std::move(cond);
  auto text = CanonicalText(rule);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "rule built {\n  strings:\n    $x = \"v\" xor(7)\n  condition:\n"
            "    $x\n}");
}

}  // namespace
}  // namespace kelto::yara
