/*
 * Runs ReaderToLines over in-memory streams for splitting and the length limit, and over a stream
 * buffer that throws for the read error. Successful reads are compared as whole lists, so order
 * and empty lines count too.
 */
#include "base/text/strutils/lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

namespace kelto::strutils {
namespace {

using Lines = std::vector<std::string>;

TEST(ReaderToLinesTest, Splitting) {
  struct Case {
    const char* name;
    std::string in;
    bool skip_empty;
    Lines want;
  };
  // Exactly at the limit, so it must pass both with a newline after it and at the end of the
  // input.
  const std::string max_line(kMaxLineLength, 'x');
  const Case cases[] = {
      {"crlf", "a\r\nb", false, {"a", "b"}},
      {"keep empty", "a\n\nb\n", false, {"a", "", "b"}},
      {"skip empty", "a\n\nb\n", true, {"a", "b"}},
      {"empty input", "", false, {}},
      {"empty input skipping", "", true, {}},
      {"blank line stays", "a\n  \n", true, {"a", "  "}},
      {"cr at end of last line", "a\r", false, {"a"}},
      {"inner cr stays", "a\rb\n", false, {"a\rb"}},
      {"only newlines skipped", "\n\r\n\n", true, {}},
      {"longest line", max_line + "\nz", false, {max_line, "z"}},
      {"longest last line", max_line, false, {max_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.in);
    auto got = ReaderToLines(in, c.skip_empty);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The long line stands between good ones, then alone without a newline. In the last case the text
// itself fits, but the limit is checked as each byte arrives, before the carriage return could be
// dropped.
TEST(ReaderToLinesTest, TooLongLineFailsWholeRead) {
  const std::string long_line(kMaxLineLength + 1, 'x');
  const std::string cases[] = {
      "first\n" + long_line + "\nlast\n",
      long_line,
      // The carriage return counts toward the limit.
      std::string(kMaxLineLength, 'x') + "\r\n",
  };
  for (const std::string& in_text : cases) {
    std::istringstream in(in_text);
    auto got = ReaderToLines(in, false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ErrLineTooLong);
    EXPECT_EQ(got.error().Message(), "bufio.Scanner: token too long");
  }
}

// A stream buffer that yields some text and then fails.
class FailingBuf : public std::streambuf {
 protected:
  // The first call hands out the four text bytes, without the terminating null; the next one
  // throws. `std::istream` catches that exception and sets its bad bit, which is what
  // ReaderToLines looks at after its loop.
  int_type underflow() override {
    if (!served_) {
      served_ = true;
      setg(text_, text_, text_ + 4);
      return traits_type::to_int_type(text_[0]);
    }
    throw std::ios_base::failure("disk gone");
  }

 private:
  char text_[5] = "a\nb\n";
  bool served_ = false;
};

TEST(ReaderToLinesTest, ReadErrorDropsLines) {
  FailingBuf buf;
  std::istream in(&buf);
  auto got = ReaderToLines(in, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrRead);
}

}  // namespace
}  // namespace kelto::strutils
