/*
 * Drives ParseConfig, EncodeConfig and YamlScalar with tables of literal texts and compares
 * values, encoded files and error messages exactly. Find picks one key out of a parsed mapping,
 * Repeat builds deep or long inputs, and Sample is the mapping that the writers encode. The
 * encoding tests also feed what was written back to ParseConfig, so a change to a writer has to
 * keep its reader in step. The tests share no state. An ASSERT ends the whole test, so rows after
 * a failed one do not run; SCOPED_TRACE tells which row it was.
 */
#include "cli/internal/config_formats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kelto::cli {
namespace {

using V = ConfigValue;
using K = ConfigValue::Kind;

// The value of `key` in a parsed mapping, or null.
ConfigValue Find(const ConfigValue& map, const std::string& key) {
  // keys() and items() run in parallel, so the index of a key is the index of its value. The
  // comparison is exact and the readers give lower-case keys, so `key` must be lower case too.
  for (size_t i = 0; i < map.keys().size(); ++i) {
    if (map.keys()[i] == key) return map.items()[i];
  }
  // A missing key and a key whose value is null give the same result; the "ini section" row below
  // relies on this to show that k is not at the top level.
  return V();
}

TEST(ParseConfigTest, EveryTypeReadsItsValues) {
  struct Case {
    std::string type;
    // The spellings differ on purpose of coverage: the prop row ends a line with a backslash,
    // which joins "env-" with the "1" of the next line after dropping its leading blanks, and the
    // tfvars row has a block comment that spans two lines.
    std::string text;
  };
  // Each file sets environment_id to "env-1" (with an upper-case key where
  // the type allows) and parallel to 3.
  const Case cases[] = {
      {"json", R"({"Environment_ID": "env-1", "parallel": 3})"},
      {"toml", "# comment\nENVIRONMENT_ID = \"env-1\"\nparallel = 3\n"},
      {"yaml", "environment_id: env-1\nParallel: 3\n"},
      {"yml", "environment_id: 'env-1'\nparallel: 3\n"},
      {"properties", "# c\n! c\nenvironment_id = env-1\nparallel: 3\n"},
      {"props", "environment_id env-1\nparallel=3\n"},
      {"prop", "environment_id=env-\\\n    1\nparallel=3\n"},
      {"hcl", "// c\nenvironment_id = \"env-1\" # c\nparallel = 3\n"},
      {"tfvars", "/* a\nb */ environment_id = \"env-1\"\nparallel = 3\n"},
      {"dotenv", "# c\nENVIRONMENT_ID=env-1\nexport PARALLEL=3 # c\n"},
      {"env", "ENVIRONMENT_ID=\"env-1\"\nPARALLEL='3'\n"},
      {"ini", "; c\nenvironment_id = env-1\nparallel = 3 ; c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    errors::Result<ConfigValue> got = ParseConfig(c.type, c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // ToText and ToInt convert, so one expectation fits every type: the ini reader gives the text
    // "3" where the yaml reader gives an integer. The kinds themselves are checked in the next
    // test.
    EXPECT_EQ(ToText(Find(*got, "environment_id")), "env-1");
    EXPECT_EQ(ToInt(Find(*got, "parallel")), 3);
  }
}

TEST(ParseConfigTest, TypesOfValues) {
  struct Case {
    std::string name;
    std::string type;
    std::string text;
    ConfigValue want;
  };
  // The same digit has a different kind by format: 1 is Int in yaml and hcl, Int64 in toml and
  // Float in json. A label of an hcl block becomes a mapping level, so k "l" { a = 1 } reads as k
  // holding l holding a. In dotenv, double quotes turn \n into a line break while single quotes
  // keep the backslash and the n. A heredoc keeps the line break after its last line.
  const Case cases[] = {
      {"yaml int", "yaml", "k: 1", V::Int(1)},
      {"yaml hex", "yaml", "k: 0x1f", V::Int(31)},
      {"yaml float", "yaml", "k: 1.5", V::Float(1.5)},
      {"yaml bool", "yaml", "k: True", V::Bool(true)},
      {"yaml yes is text", "yaml", "k: yes", V::String("yes")},
      {"yaml quoted true is text", "yaml", "k: \"true\"", V::String("true")},
      {"yaml explicit str", "yaml", "k: !!str 12", V::String("12")},
      {"yaml empty is null", "yaml", "k:", V()},
      {"yaml tilde is null", "yaml", "k: ~", V()},
      {"yaml timestamp is text", "yaml", "k: 2001-12-14",
       V::String("2001-12-14")},
      {"yaml empty quoted", "yaml", "k: ''", V::String("")},
      {"json number", "json", R"({"k": 1})", V::Float(1)},
      {"json bool", "json", R"({"k": true})", V::Bool(true)},
      {"toml int", "toml", "k = 1", V::Int64(1)},
      {"toml float", "toml", "k = 1.5", V::Float(1.5)},
      {"hcl int", "hcl", "k = 1", V::Int(1)},
      {"hcl bool", "hcl", "k = true", V::Bool(true)},
      {"hcl heredoc", "hcl", "k = <<EOT\na\nb\nEOT\n", V::String("a\nb\n")},
      {"hcl list", "hcl", "k = [1, \"a\",]",
       V::List({V::Int(1), V::String("a")})},
      {"hcl block", "hcl", "k \"l\" { a = 1 }",
       V::Map({"l"}, {V::Map({"a"}, {V::Int(1)})})},
      {"properties escapes", "properties",
       "k = a\\tb\\u0041\\=", V::String("a\tbA=")},
      {"properties empty", "properties", "k", V::String("")},
      {"dotenv escapes", "dotenv", "K=\"a\\nb\"", V::String("a\nb")},
      {"dotenv literal", "dotenv", "K='a\\nb'", V::String("a\\nb")},
      {"ini quoted", "ini", "k = \"a ; b\"", V::String("a ; b")},
      {"ini section", "ini", "[s]\nk = 1", V()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<ConfigValue> got = ParseConfig(c.type, c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(Find(*got, "k") == c.want) << ToText(Find(*got, "k"));
  }
  // Section and key are joined with a dot and both put in lower case, so K under [S] is found as
  // "s.k". The value stays text, "1", since this reader does not type numbers.
  errors::Result<ConfigValue> ini = ParseConfig("ini", "[S]\nK = 1");
  ASSERT_TRUE(ini.ok());
  EXPECT_TRUE(Find(*ini, "s.k") == V::String("1"));
}

TEST(ParseConfigTest, Errors) {
  struct Case {
    std::string type;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"json", "{",
       "While parsing config: parse error at line 1, column 2: "
       "syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
      {"json", "[1]",
       "While parsing config: expected a JSON object at the "
       "top, found array"},
      {"yaml", "a: [1",
       "While parsing config: line 1, column 1: end of "
       "sequence flow not found"},
      {"yaml", "- 1",
       "While parsing config: line 1, column 1: expected a "
       "mapping at the top of the file"},
      {"yaml", "a: 1\na: 2",
       "While parsing config: line 2, column 1: "
       "mapping key \"a\" already defined"},
      {"toml", "a = ",
       "While parsing config: line 1, column 5: Error while "
       "parsing key-value pair: encountered end-of-file"},
      {"hcl", "a = \n",
       "While parsing config: line 2: expected a value for a, "
       "found the end of the file"},
      {"hcl", "a = [1 2]",
       "While parsing config: line 1: expected \",\" or "
       "\"]\" in the value of a"},
      {"dotenv", "A=1\nnot a pair",
       "While parsing config: line 2: expected "
       "KEY=VALUE, found a line without a key"},
      {"dotenv", "A=\"open",
       "While parsing config: line 1: missing "
       "closing \" in the value of A"},
      {"ini", "[s\nk=1",
       "While parsing config: line 1: missing \"]\" in "
       "a section header"},
      {"ini", "k",
       "While parsing config: line 1: expected key = value, "
       "found a line without a key"},
      {"properties", "k = \\u12",
       "While parsing config: line 1: expected "
       "four hex digits after \\u"},
      {"conf", "", "Unsupported Config Type \"conf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.text);
    errors::Result<ConfigValue> got = ParseConfig(c.type, c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseConfigTest, ErrorsNameTheFile) {
  errors::Result<ConfigValue> got =
      ParseConfig("dotenv", "A=1\nB", "/home/u/.config/kelto/kelto.env");
  ASSERT_FALSE(got.ok());
  // The file name stands between the common prefix and the reader's own message, which keeps its
  // line number.
  EXPECT_EQ(got.error().Message(),
            "While parsing config: /home/u/.config/kelto/kelto.env: line 2: "
            "expected KEY=VALUE, found a line without a key");
}

// A malformed line may hold the auth token; the message names the line and
// the key, never the value.
TEST(ParseConfigTest, ErrorsNeverQuoteTheValue) {
  struct Case {
    std::string type;
    std::string text;
    std::string want;
  };
  const std::string p = "While parsing config: ";
  const Case cases[] = {
      {"dotenv", "A=1\ntok3n-s3cr3t\n",
       p + "line 2: expected KEY=VALUE, found a line without a key"},
      {"dotenv", "AUTH_TOKEN=\"s3cr3t\n",
       p + "line 1: missing closing \" in the value of AUTH_TOKEN"},
      {"env", "export AUTH_TOKEN='s3cr3t\n",
       p + "line 1: missing closing ' in the value of AUTH_TOKEN"},
      {"env", "AUTH_TOKEN=\"s3\" cr3t\n",
       p + "line 1: unexpected text after the quoted value of AUTH_TOKEN"},
      {"env", "s3c+r3t==\n",
       p + "line 1: a key may hold only letters, digits, \"_\", \".\" and "
           "\"-\""},
      {"ini", "a = 1\ns3cr3t\n",
       p + "line 2: expected key = value, found a line without a key"},
      {"ini", "= s3cr3t\n",
       p + "line 1: expected key = value, found a line without a key"},
      {"ini", "[s3cr3t\n", p + "line 1: missing \"]\" in a section header"},
      {"hcl", "auth_token = s3cr3t\n",
       p + "line 1: expected a value for auth_token"},
      {"hcl", "auth_token = \"s3cr3t\n",
       p + "line 1: newline inside a quoted string in the value of "
           "auth_token"},
      {"hcl", "auth_token = \"s3cr3t",
       p + "line 1: missing closing quote in the value of auth_token"},
      {"hcl", "auth_token = [\"a\" \"s3cr3t\"]\n",
       p + "line 1: expected \",\" or \"]\" in the value of auth_token"},
      {"hcl", "s3cr3t\n",
       p + "line 2: expected \"=\" or \"{\", found a line without a key"},
      {"hcl", "s3cr3t\nb = 1\n",
       p + "line 2: expected \"=\" or \"{\", found a line without a key"},
      {"tfvars", "= s3cr3t\n",
       p + "line 1: expected a key, found a line without a key"},
      {"hcl", "a = <<EOT\ns3cr3t\n",
       p + "line 3: missing heredoc end marker in the value of a"},
      {"json", "{\"auth_token\": \"s3cr3t\n}",
       p + "parse error at line 2, column 0: syntax error while parsing "
           "value - invalid string: control character U+000A (LF) must be "
           "escaped to \\u000A or \\n"},
      {"json", "{\"auth_token\": s3cr3t}",
       p + "parse error at line 1, column 16: syntax error while parsing "
           "value - invalid literal"},
      {"yaml", "auth_token: !!int s3cr3t\n",
       p + "line 1, column 13: cannot decode the value of auth_token as "
           "tag:yaml.org,2002:int"},
      {"toml", "auth_token = 12s3cr3t\n",
       p + "line 1, column 14: Error while parsing value: could not "
           "determine value type"},
      {"toml", "auth_token = 123456789012345678901234567890\n",
       p + "line 1, column 44: Error while parsing decimal integer: is not "
           "representable in 64 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.text);
    errors::Result<ConfigValue> got = ParseConfig(c.type, c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    // The secrets here, except the long number of the last row, contain "s3". This check therefore
    // still fails if someone changes an expected message so that it shows the value.
    EXPECT_EQ(got.error().Message().find("s3"), std::string::npos);
  }
}

// A quote that is never closed would take every later line into its value;
// it is an error that points at the opening quote and never quotes the
// value.
TEST(ParseConfigTest, YamlUnterminatedQuotes) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string p = "While parsing config: ";
  const std::string open = ": unterminated quoted scalar";
  // The position is that of the opening quote: "environment_id: " takes 16 characters, so the
  // quote is in column 17. A backslash before a double quote, or a doubled single quote, does not
  // close the scalar. The byte order mark takes no column. Its literal is split from "a:" because
  // a hex escape in C++ runs on over every hex digit, and the a would become part of \xBF.
  const Case cases[] = {
      {"double", "environment_id: \"s3cr3t\nparallel: 3\n",
       p + "line 1, column 17" + open},
      {"single", "environment_id: 's3cr3t\nparallel: 3\n",
       p + "line 1, column 17" + open},
      {"on a later line", "parallel: 3\nauth_token: \"s3cr3t\nuser_id: u1\n",
       p + "line 2, column 13" + open},
      {"escaped quote last", "a: \"s3\\\"\nb: 1\n",
       p + "line 1, column 4" + open},
      {"doubled single quote last", "a: 's3''\nb: 1\n",
       p + "line 1, column 4" + open},
      {"after a tag and an anchor", "a: !!str &x\n  \"s3cr3t\nb: 1\n",
       p + "line 2, column 3" + open},
      {"list item", "a:\n  - ok\n  - 's3cr3t\n  - c\n",
       p + "line 3, column 5" + open},
      {"key", "a: 1\n\"s3cr3t: 2\n", p + "line 2, column 1" + open},
      {"top-level scalar", "'s3cr3t\n", p + "line 1, column 1" + open},
      {"crlf and blank lines", "a: \"s3cr3t\r\nb: 1\r\n\r\n\n",
       p + "line 1, column 4" + open},
      {"comment-like lines", "a: 's3cr3t # not a comment\n# nor this\n",
       p + "line 1, column 4" + open},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a: \"s3cr3t\nb: 1\n",
       p + "line 1, column 4" + open},
      // Without a line break at the end the library finds it itself.
      {"no line break at the end", "a: \"s3cr3t",
       p + "line 1, column 11: illegal EOF in scalar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<ConfigValue> got = ParseConfig("yaml", c.text);
    EXPECT_FALSE(got.ok());
    // EXPECT with continue, not ASSERT, lets the remaining rows run when a text parses after all,
    // and keeps error() from being asked of a result that holds a value.
    if (got.ok()) continue;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(got.error().Message().find("s3"), std::string::npos);
  }
}

// Quotes that do not open a quoted scalar, and quoted scalars that are
// closed, read as they always have.
TEST(ParseConfigTest, YamlClosedQuotes) {
  struct Case {
    std::string name;
    std::string text;
    ConfigValue want;  // the value of "k"
  };
  // A quote opens a quoted scalar only where a scalar starts, so it's, say" and the c' in the flow
  // list are plain texts, and quotes inside comments or block scalars mean nothing. Inside quotes
  // a single line break folds to a space, a blank line gives one line break, and a backslash at
  // the line end joins the parts with nothing between them. The last row has an open quote in its
  // second document, which must not make the first one fail.
  const Case cases[] = {
      {"quote in a plain scalar", "k: it's\n", V::String("it's")},
      {"plain scalar ending in a quote", "k: say\"\n", V::String("say\"")},
      {"quotes in comments", "# it's\nk: a # \"b\n", V::String("a")},
      {"escaped double quote", "k: \"a\\\"b\"\n", V::String("a\"b")},
      {"escaped backslash before the end", "k: \"a\\\\\"\n", V::String("a\\")},
      {"backslash in single quotes", "k: 'a\\'\n", V::String("a\\")},
      {"doubled single quote", "k: 'it''s'\n", V::String("it's")},
      {"doubled single quote at the end", "k: 'it'''\n", V::String("it'")},
      {"double quotes in single quotes", "k: 'a\"b'\n", V::String("a\"b")},
      {"single quotes in double quotes", "k: \"a'b\"\n", V::String("a'b")},
      {"closed on a later line", "k: \"a\n  b\"\n", V::String("a b")},
      {"single closed on a later line", "k: 'a\n\n  b'\n", V::String("a\nb")},
      {"escaped line break", "k: \"a\\\n  b\"\n", V::String("ab")},
      {"empty quotes", "k: \"\"\n", V::String("")},
      {"flow list", "k: [\"a\", 'b''', c']\n",
       V::List({V::String("a"), V::String("b'"), V::String("c'")})},
      {"flow mapping", "k: {\"a\": 'b'}\n", V::Map({"a"}, {V::String("b")})},
      {"literal block", "k: |\n  \"a\n  'b\n", V::String("\"a\n'b\n")},
      {"folded block", "k: >\n  it's \"a\n", V::String("it's \"a\n")},
      {"block keeping its line breaks", "k: |+\n  'a\n\n", V::String("'a\n\n")},
      {"document markers", "---\nk: \"a\"\n...\n", V::String("a")},
      {"tagged", "k: !!str \"1\"\n", V::String("1")},
      {"alias last", "j: &x 'a'\nk: *x\n", V::String("a")},
      {"quoted then a comment", "k: 'a' # it's\n", V::String("a")},
      {"trailing blank lines", "k: \"a\"\n\n\n", V::String("a")},
      {"no line break at the end", "k: \"a\"", V::String("a")},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "k: 'a'\n",
       V::String("a")},
      {"a later document is not read", "k: a\n---\nj: \"b\n", V::String("a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<ConfigValue> got = ParseConfig("yaml", c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(Find(*got, "k") == c.want) << ToText(Find(*got, "k"));
  }
}

// A number beyond the range of a double is a malformed file, not a crash.
TEST(ParseConfigTest, NumbersOutOfRange) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{\"parallel\": 1e400}",
       "While parsing config: parse error at line 1, column 18: number out "
       "of range"},
      {"{\n  \"a\": [1, -1e400]\n}",
       "While parsing config: parse error at line 2, column 17: number out "
       "of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    errors::Result<ConfigValue> got = ParseConfig("json", c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Large numbers that a double holds stay numbers.
  errors::Result<ConfigValue> big =
      ParseConfig("json", "{\"parallel\": 99999999999999999999999}");
  ASSERT_TRUE(big.ok()) << big.error().Message();
  // The value does not fit in 64 bits, so it can only be kept as a float, with the rounding that
  // brings.
  EXPECT_EQ(Find(*big, "parallel").kind(), K::kFloat);
}

// Gives an empty text when n is zero or less.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One limit for every reader: kMaxConfigDepth levels of mappings and lists
// parse, one more fails with the line, and far deeper input fails the same
// way instead of exhausting the stack.
TEST(ParseConfigTest, NestingLimit) {
  constexpr int kMax = kMaxConfigDepth;
  // The columns and lines expected below are worked out for 101 levels, so a new limit means new
  // numbers in every row and not just in the shared ending.
  static_assert(kMax == 100, "the messages below name 100 levels");
  struct Case {
    std::string name;
    std::string type;
    // A file whose values nest `levels` deep, the top mapping included.
    std::function<std::string(int levels)> make;
    std::string want;  // the message for kMax + 1 levels
    // Rows whose text grows in step with the depth keep this default. A text with one more blank
    // of indentation per level would reach about 450 million characters at 30000 levels, so that
    // row sets its own number.
    int far = 30000;   // levels of a far deeper file
  };
  const std::string p = "While parsing config: ";
  const std::string deep = ": nesting deeper than 100 levels";
  // Callers pass n - 1 because the top mapping is already one level. For the json arrays and n =
  // 101, {"a": takes six characters with its blank, and the hundredth bracket, which opens level
  // 101, stands in column 106.
  auto nested = [](const std::string& open, const std::string& close, int n) {
    return Repeat(open, n) + Repeat(close, n);
  };
  const Case cases[] = {
      {"json arrays", "json",
       [&](int n) { return "{\"a\": " + nested("[", "]", n - 1) + "}"; },
       p + "line 1, column 106" + deep},
      {"json objects", "json",
       [&](int n) {
         return "{\n" + Repeat("\"a\": {", n - 1) + Repeat("}", n - 1) + "}";
       },
       p + "line 2, column 600" + deep},
      {"yaml flow lists", "yaml",
       [&](int n) { return "a: " + nested("[", "]", n - 1) + "\n"; },
       p + "line 1, column 103" + deep},
      {"yaml block mappings", "yaml",
       [&](int n) {
         std::string text;
         for (int i = 0; i < n - 1; ++i) text += std::string(i, ' ') + "a:\n";
         return text + std::string(n - 1, ' ') + "b: 1\n";
       },
       p + "line 101, column 101" + deep,
       // Its size grows with the square of the depth.
       1000},
      {"toml dotted key", "toml",
       [&](int n) { return "x = 1\n" + Repeat("a.", n - 1) + "a = 1\n"; },
       p + "line 2, column 1" + deep},
      {"toml table header", "toml",
       [&](int n) { return "[" + Repeat("a.", n - 2) + "a]\nb = 1\n"; },
       p + "line 1, column 1" + deep},
      {"toml array of tables", "toml",
       [&](int n) { return "[[" + Repeat("a.", n - 3) + "a]]\nb = 1\n"; },
       p + "line 1, column 1" + deep},
      {"toml header and key", "toml",
       [&](int n) {
         // The header's table is on level 51.
         return "[" + Repeat("a.", 49) + "a]\n" + Repeat("b.", n - 51) +
                "b = 1\n";
       },
       p + "line 2, column 1" + deep},
      {"toml arrays and inline tables", "toml",
       [&](int n) {
         // a is on level 2, and each {b = [ adds two.
         int pairs = (n - 2) / 2;
         // An odd remainder is made up by one more list. For n = 100 there are 49 pairs around 1,
         // giving 2 + 98 levels. For n = 101 there are again 49 pairs, now around [1], whose
         // bracket follows 49 * 6 = 294 characters and so stands in column 295.
         std::string inner = (n - 2) % 2 == 0 ? "1" : "[1]";
         return "a = [\n" + Repeat("{b = [", pairs) + inner +
                Repeat("]}", pairs) + "\n]\n";
       },
       p + "line 2, column 295" + deep},
      {"hcl lists", "hcl",
       [&](int n) { return "a = " + nested("[", "]", n - 1) + "\n"; },
       p + "line 1" + deep},
      {"hcl blocks", "hcl",
       [&](int n) { return nested("a {\n", "}\n", n - 1); },
       p + "line 100" + deep},
      {"hcl block labels", "hcl",
       [&](int n) { return "a " + Repeat("l ", n - 2) + "{}\n"; },
       p + "line 1" + deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is tried at the limit, one level above it and far above it. The first two together
    // pin the limit exactly, so a reader that counts the top mapping differently fails on one of
    // them.
    errors::Result<ConfigValue> at_limit = ParseConfig(c.type, c.make(kMax));
    EXPECT_TRUE(at_limit.ok()) << at_limit.error().Message();
    if (c.want.empty()) continue;
    errors::Result<ConfigValue> over = ParseConfig(c.type, c.make(kMax + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Message(), c.want);
    errors::Result<ConfigValue> far = ParseConfig(c.type, c.make(c.far));
    ASSERT_FALSE(far.ok());
    // Only the ending is compared here, which leaves the position in the far deeper file open; the
    // exact position is checked one level above the limit.
    EXPECT_TRUE(far.error().Message().ends_with(deep)) << far.error().Message();
  }
}

// An alias is expanded wherever it is used; aliases of aliases must not
// stand for more values than memory holds.
TEST(ParseConfigTest, YamlAliasesExpandWithinBounds) {
  // a0 holds ten texts and each later list names the one before it ten times, so a8 would stand
  // for 10^9 texts although the file is only nine lines long.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    // Nine aliases with a comma and one without make ten, with no comma left at the end.
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
            Repeat(prev + ", ", 9) + prev + "]\n";
  }
  errors::Result<ConfigValue> got = ParseConfig("yaml", text);
  ASSERT_FALSE(got.ok());
  // The position lies in a0 itself and not at an alias: its first x is in column 10 and the others
  // follow every three columns, so column 34 is the ninth x.
  EXPECT_EQ(got.error().Message(),
            "While parsing config: line 1, column 34: aliases expand to too "
            "many values");
  // Some reuse is fine.
  errors::Result<ConfigValue> few =
      ParseConfig("yaml", "a: &a [1, 2]\nb: *a\nc: *a\n");
  // Guards the other side of the bound: a list used three times in all must parse, and its copy
  // must equal the anchored list.
  ASSERT_TRUE(few.ok()) << few.error().Message();
  EXPECT_TRUE(Find(*few, "c") == Find(*few, "a"));
}

// The keys are out of order here, while the expected files list them from address to ratio, which
// shows that the writers sort. The empty config_file shows how each format writes an empty text.
ConfigValue Sample() {
  return V::Map({"parallel", "config_file", "insecure", "address", "ratio"},
                {V::Int(4), V::String(""), V::Bool(true),
                 V::String("api.example:443"), V::Float(0.5)});
}

TEST(EncodeConfigTest, Types) {
  struct Case {
    std::string type;
    std::string want;
  };
  // The empty text is "" in yaml, json, toml and hcl, but nothing after the separator in
  // properties, dotenv and ini. dotenv puts the keys in upper case, and the json text is the one
  // without a line end after its last line.
  const Case cases[] = {
      {"yaml",
       "address: api.example:443\nconfig_file: \"\"\ninsecure: true\n"
       "parallel: 4\nratio: 0.5\n"},
      {"json",
       "{\n  \"address\": \"api.example:443\",\n  \"config_file\": \"\",\n"
       "  \"insecure\": true,\n  \"parallel\": 4,\n  \"ratio\": 0.5\n}"},
      {"toml",
       "address = \"api.example:443\"\nconfig_file = \"\"\ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
      {"hcl",
       "address = \"api.example:443\"\nconfig_file = \"\"\ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
      {"properties",
       "address = api.example:443\nconfig_file = \ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
      {"dotenv",
       "ADDRESS=api.example:443\nCONFIG_FILE=\nINSECURE=true\nPARALLEL=4\n"
       "RATIO=0.5\n"},
      {"ini",
       "address = api.example:443\nconfig_file = \ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    errors::Result<std::string> got = EncodeConfig(c.type, Sample());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // What a writer writes, its reader reads back as the same texts.
    errors::Result<ConfigValue> back = ParseConfig(c.type, *got);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // Compared through ToText and ToBool because some formats give back the text "true" and not a
    // truth value. The lower-case lookup also works for dotenv, whose reader undoes the upper case
    // of the written keys.
    EXPECT_EQ(ToText(Find(*back, "address")), "api.example:443");
    EXPECT_EQ(ToText(Find(*back, "config_file")), "");
    EXPECT_TRUE(ToBool(Find(*back, "insecure")));
  }
  errors::Result<std::string> bad = EncodeConfig("xml", Sample());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Unsupported Config Type \"xml\"");
}

// A properties key escapes separators and blanks everywhere, a value only
// in front; both escape backslashes and the controls with a letter, and
// keep every other byte.
TEST(EncodeConfigTest, PropertiesEscapes) {
  struct Case {
    std::string name;
    std::string key;
    std::string value;
    std::string want;
  };
  // In the value =x=y only the first sign gets a backslash, since the separator has already been
  // found by then; in a key each one would end the key early. The value with controls ends in a
  // form feed followed by the letter f, written \ff both here and in the expected line.
  const Case cases[] = {
      {"separators in a key", "a b=c:d#e!f", "v",
       "a\\ b\\=c\\:d\\#e\\!f = v\n"},
      {"separator in front of a value", "k", "=x=y", "k = \\=x=y\n"},
      {"blank in front of a value", "k", " x y", "k = \\ x y\n"},
      {"comment mark in front", "#k", "!v", "\\#k = \\!v\n"},
      {"backslash and controls", "k\t", "a\\b\tc\nd\re\ff",
       "k\\t = a\\\\b\\tc\\nd\\re\\ff\n"},
      {"quotes and other bytes kept", "k", "\"q\" 'r' \xc3\xa9\x01",
       "k = \"q\" 'r' \xc3\xa9\x01\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<std::string> got =
        EncodeConfig("properties", V::Map({c.key}, {V::String(c.value)}));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    errors::Result<ConfigValue> back = ParseConfig("properties", *got);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // The lookup uses the key as given, so keys in this table must be lower case: the reader
    // lowers them, and an upper-case key would not be found.
    EXPECT_TRUE(Find(*back, c.key) == V::String(c.value));
  }
}

TEST(YamlScalarTest, QuotesWhatWouldReadAsSomethingElse) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Quotes are needed only where the plain text would change its meaning. "- x" would be a list
  // item but -x is not, "a: b" would be a mapping but host:443 has no blank after its colon, and "
  // #" would start a comment. A quote matters only in front, so 'q is quoted while tok"en stays
  // plain. The word yes is quoted too, although ParseConfig reads it as text when plain.
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"12", "\"12\""},
      {"1.5", "\"1.5\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"-x", "-x"},
      {"- x", "\"- x\""},
      {" x", "\" x\""},
      {"a\nb", "\"a\\nb\""},
      {"say \"hi\"", "say \"hi\""},
      {"host:443", "host:443"},
      {"tok\"en", "tok\"en"},
      {"'q", "\"'q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(YamlScalar(c.input), c.want);
    // Written as a value, the scalar reads back as the same text.
    errors::Result<ConfigValue> back =
        ParseConfig("yaml", "k: " + YamlScalar(c.input) + "\n");
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // Comparing with V::String and not through ToText makes the kind count as well: an unquoted 12
    // or true would come back as a number or a truth value.
    EXPECT_TRUE(Find(*back, "k") == V::String(c.input));
  }
}

}  // namespace
}  // namespace kelto::cli
