/*
 * Pins down the exact bytes of table and JSON output. Print runs PrintTable into a string, and
 * Filters builds the two-column text rows that several cases share. Table cases cover alignment,
 * row counts, line breaks and escaped control characters; JSON cases cover escapes, times and the
 * year limit. Loops over case lists name the case with SCOPED_TRACE, so a failure tells which
 * input it came from.
 */
#include "cli/internal/output/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/internal/output/json.h"

namespace kelto::output {
namespace {

Rows Filters(const std::vector<std::pair<std::string, std::string>>& items) {
  Rows rows;
  rows.fields = {{"Name", "Name"}, {"Expression", "Expression"}};
  for (const auto& [n, e] : items) rows.rows.push_back({n, e});
  return rows;
}

std::string Print(const Rows& rows) {
  std::ostringstream out;
  PrintTable(out, rows);
  return out.str();
}

// The fourth expression breaks after "longer", at 52 bytes. The first word leaves 60 minus its
// length and each joined word then takes its length plus two, so "a" leaves 59 and the words up to
// "is" leave 7; "longer" needs 7 and fits, leaving -1, and "than" opens the next line.
TEST(TableTest, FourFiltersWithLongExpression) {
  // Column widths 9 and 52; every line ends with two blanks.
  auto line = [](std::string a, std::string b) {
    a.resize(9, ' ');
    b.resize(52, ' ');
    return "  " + a + "   " + b + "  \n";
  };
  std::string want =
      line("NAME (4)", "EXPRESSION") + " " + std::string(11, '-') + " " +
      std::string(54, '-') + " \n" + line("first", "expression one") +
      line("second", "expression two") + line("third", "expression three") +
      line("fourth",
           "a long expression of many short words that is "
           "longer") +
      line("", "than sixty bytes in all");
  std::string got =
      Print(Filters({{"first", "expression one"},
                     {"second", "expression two"},
                     {"third", "expression three"},
                     {"fourth",
                      "a long expression of many short words that is longer "
                      "than sixty bytes in all"}}));
  EXPECT_EQ(got, want);
}

TEST(TableTest, Layouts) {
  struct Case {
    const char* name;
    Rows rows;
    std::string want;
  };
  Rows numbers;
  // The empty header keeps "Hidden" out of the table, though its values are still in the rows. The
  // underscore prints as a blank.
  numbers.fields = {{"Parent_ID", "Parent_ID"}, {"Ok", "Ok"}, {"Hidden", ""}};
  numbers.rows = {{int64_t{-5}, true, std::string("x")},
                  {int64_t{120}, false, std::string("y")}};
  Rows newline = Filters({{"a", "line one\nline two"}});
  // At 64 bytes the text is over the limit but has no blank to break at, so it stays one line: the
  // column grows to 64, its rule to 66, and the header gets 54 blanks after its 10 letters.
  std::string hex(64, 'f');
  Rows digest = Filters({{"d", hex}});
  std::vector<Case> cases = {
      {"empty list prints nothing", Filters({}), ""},
      {"three rows have no count",
       Filters({{"a", "1"}, {"b", "2"}, {"c", "3"}}),
       "  NAME   EXPRESSION  \n ------ ------------ \n  a      1           \n"
       "  b      2           \n  c      3           \n"},
      {"numbers right aligned, booleans, header formatting", numbers,
       "  PARENT ID   OK   \n ----------- ----- \n         -5   Yes  \n"
       "        120   No   \n"},
      {"inner newline is kept", newline,
       "  NAME   EXPRESSION  \n ------ ------------ \n  a      line one    \n"
       "         line two    \n"},
      {"unbroken digest widens its column", digest,
       "  NAME   EXPRESSION" + std::string(54, ' ') + "  \n ------ " +
           std::string(66, '-') + " \n  d      " + hex + "  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Print(c.rows), c.want);
  }
}

// Text cells come from servers: their control characters show as visible
// escapes, and the columns are as wide as what is shown.
TEST(TableTest, ControlCharactersInCellsAreShownEscaped) {
  struct Case {
    const char* name;
    std::string cell;
    std::string shown;
  };
  // Raw bytes go in as the cell, and their visible form is what must print; the colour sequence is
  // escaped too, so it no longer counts as zero width.
  const Case cases[] = {
      {"window title and clear screen", "\x1b]0;owned\x07\x1b[2J",
       "\\x1b]0;owned\\x07\\x1b[2J"},
      {"colour sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"c1 control sequence introducer",
       "a\xc2\x9b"
       "2J",
       "a\\u009b2J"},
      {"carriage return", "ok\rno", "ok\\x0dno"},
      {"invalid UTF-8", "caf\xe9", "caf\\xe9"},
      {"plain text kept", "r\xc3\xa9gle \"x\" \\", "r\xc3\xa9gle \"x\" \\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    rows.fields = {{"Name", "Name"}, {"Size", "Size"}};
    rows.rows = {{c.cell, int64_t{7}}};
    size_t width = std::max<size_t>(4, DisplayWidth(c.shown));
    std::string name = "NAME";
    name.resize(width, ' ');
    std::string cell = c.shown;
    // resize counts bytes and the table counts columns, so the missing columns are added to the
    // byte size: "é" is two bytes but one column.
    cell.resize(cell.size() + width - DisplayWidth(c.shown), ' ');
    EXPECT_EQ(Print(rows), "  " + name + "   SIZE  \n " +
                               std::string(width + 2, '-') + " ------ \n  " +
                               cell + "      7  \n");
  }
}

// Cuts out the left margin of 2, the column of 9 and the gap of 3, so the four blanks at the end
// are one of padding and three of gap.
TEST(TableTest, CountHeaderIsOneWiderThanPrinted) {
  std::string got =
      Print(Filters({{"a", "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}}));
  // "Name (4) " is 9 wide; it prints as "NAME (4)" padded to 9.
  EXPECT_EQ(got.substr(0, 2 + 9 + 3), "  NAME (4)    ");
}

TEST(TableTest, DisplayWidth) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("\xE6\x97\xA5\xE6\x9C\xAC"), 4u);  // two wide runes
  // The sequences take 5 and 4 bytes but no columns.
  EXPECT_EQ(DisplayWidth("\x1b[31mred\x1b[0m"), 3u);
}

TEST(TableTest, DefaultTimeText) {
  EXPECT_EQ(DefaultTimeText({1709647629, 500000000}),
            "2024-03-05 14:07:09.5 +0000 UTC");
  EXPECT_EQ(DefaultTimeText({0, 0}), "1970-01-01 00:00:00 +0000 UTC");
}

TEST(JSONTest, Rows) {
  Rows rows;
  rows.fields = {{"Name", "Name"}, {"Size", "Size"}, {"When", "When"}};
  rows.rows = {{std::string("a<b>&c\xE2\x80\xA8\xff\""), int64_t{-3},
                Time{1709647629, 120000000}},
               {std::string(""), int64_t{0}, Time{0, 0}}};
  auto got = RowsToJSON(rows);
  // ASSERT stops the test here on an error, before *got is read.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "[{\"Name\":\"a\\u003cb\\u003e\\u0026c\\u2028\xEF\xBF\xBD\\\"\","
            "\"Size\":-3,\"When\":\"2024-03-05T14:07:09.12Z\"},"
            "{\"Name\":\"\",\"Size\":0,\"When\":\"1970-01-01T00:00:00Z\"}]");
  Rows empty;
  empty.fields = rows.fields;
  EXPECT_EQ(*RowsToJSON(empty), "[]");
  Rows far;
  far.fields = {{"When", "When"}};
  // One second less is the last one of year 9999, which still prints.
  far.rows = {{Time{253402300800, 0}}};  // year 10000
  EXPECT_EQ(RowsToJSON(far).error().Message(),
            "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JSONTest, Strings) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // The control-character case passes a length because its text starts with a NUL byte, which
  // would end a C string at once. In the invalid case the cut-off sequence e2 82 counts as two bad
  // bytes, so with ff three U+FFFD come out.
  const Case cases[] = {
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"line end, return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls by number, not by C letter",
       std::string("\0\a\b\f\v\x1f", 6),
       R"("\u0000\u0007\u0008\u000c\u000b\u001f")"},
      {"delete and C1 controls kept", "\x7f\xc2\x85", "\"\x7f\xc2\x85\""},
      {"escape by number, bidirectional controls kept",
       "\x1b[2J\xe2\x80\xae\xe2\x81\xa6",
       "\"\\u001b[2J\xe2\x80\xae\xe2\x81\xa6\""},
      {"html characters by number", "<a href=x>&amp;",
       R"("\u003ca href=x\u003e\u0026amp;")"},
      {"line and paragraph separators by number", "\xe2\x80\xa8\xe2\x80\xa9",
       R"("\u2028\u2029")"},
      {"other multibyte kept", "\xc3\xa9\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"each invalid byte replaced", "\xe2\x82\xff",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONString(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelto::output
