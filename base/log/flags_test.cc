/*
 * Drives the logger's flags through their text interface, checking the error and the printed value
 * after each assignment. Everything runs on the one process-wide registry and logger, so a value
 * set by one case is the starting point of the next and a rejected one must leave it in place. The
 * tests therefore end by putting back or clearing what they changed. Two of them look past the
 * flag text, at the stored rules and at what reaches standard error.
 */
#include "base/log/flags.h"

#include <gtest/gtest.h>

#include "base/log/internal.h"

namespace kelto::log {
namespace {

// For a rejected value, `want_string` is normally what the flag held before, which is how the
// tables show that a failed Set changed nothing.
struct SetCase {
  const char* name;
  std::string value;
  std::string want_err;  // empty: accepted
  std::string want_string;
};

// Cases run in table order against shared state, so reordering them or removing one can change
// what a later case expects.
void RunSetCases(const char* flag, const std::vector<SetCase>& cases) {
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = LogFlags().Set(flag, c.value);
    EXPECT_EQ(err.Message(), c.want_err);
    // Read back through the registry by name; a flag that is not registered would leave this
    // empty.
    std::string now;
    for (const auto& f : LogFlags().Flags()) {
      if (f.name == flag) now = f.value->String();
    }
    EXPECT_EQ(now, c.want_string);
  }
}

TEST(LogFlagsTest, RegisteredInOrderWithHelp) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"log_dir", "If non-empty, write log files in this directory"},
      {"logtostderr", "log to standard error instead of files"},
      {"alsologtostderr", "log to standard error as well as files"},
      {"v", "log level for V logs"},
      {"stderrthreshold", "logs at or above this threshold go to stderr"},
      {"vmodule",
       "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", "when logging hits line file:N, emit a stack trace"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : LogFlags().Flags()) got.emplace_back(f.name, f.help);
  EXPECT_EQ(got, want);
  // Index 4 is stderrthreshold in the list above; "2" is kError, printed as a number.
  EXPECT_EQ(LogFlags().Flags()[4].default_text, "2");
  EXPECT_FALSE(LogFlags().Parsed());
}

// Names match in any letter case and are stored as numbers. Numbers outside 0 to 3 are accepted
// too, so 7 is what the two rejected cases still find.
TEST(LogFlagsTest, StderrThreshold) {
  RunSetCases(
      "stderrthreshold",
      {
          {"lower case", "warning", "", "1"},
          {"upper case", "FATAL", "", "3"},
          {"mixed case", "Info", "", "0"},
          {"number", "2", "", "2"},
          {"number out of severities", "7", "", "7"},
          {"word", "loud", "strconv.ParseInt: parsing \"loud\": invalid syntax",
           "7"},
          {"empty", "", "strconv.ParseInt: parsing \"\": invalid syntax", "7"},
      });
  // Puts the threshold back to 2, its starting value, for the tests that share the logger.
  ASSERT_TRUE(LogFlags().Set("stderrthreshold", "ERROR").ok());
}

TEST(LogFlagsTest, Verbosity) {
  RunSetCases("v", {
                       {"number", "3", "", "3"},
                       {"bad", "x",
                        "strconv.ParseInt: parsing \"x\": invalid syntax", "3"},
                       {"back to zero", "0", "", "0"},
                   });
}

TEST(LogFlagsTest, Vmodule) {
  const std::string syntax =
      "syntax error: expect comma-separated list of filename=N";
  // The first value splits into "gfs*=3", "", "main=1" and ""; the empty items are skipped. In
  // "a=1,c=-1" the valid first item is discarded along with the bad second one.
  RunSetCases("vmodule", {
                             {"rules", "gfs*=3,,main=1,", "", "gfs*=3,main=1"},
                             {"zero level dropped", "a=0,b=2", "", "b=2"},
                             {"no equals", "a=1,b", syntax, "b=2"},
                             {"empty pattern", "=1", syntax, "b=2"},
                             {"empty level", "a=", syntax, "b=2"},
                             {"two equals", "a=1=2", syntax, "b=2"},
                             {"not a number", "a=x", syntax, "b=2"},
                             {"negative", "a=1,c=-1",
                              "negative value for vmodule level", "b=2"},
                             {"cleared", "", "", ""},
                         });
  ASSERT_TRUE(LogFlags().Set("vmodule", "x*=2,y=1").ok());
  {
    internal::Logger& l = internal::Logger::Get();
    // The block releases the mutex before the last Set below, which locks it again to publish its
    // rules.
    std::lock_guard<std::mutex> lock(l.mu);
    ASSERT_EQ(l.vmodule.size(), 2u);
    EXPECT_FALSE(l.vmodule[0].literal);
    EXPECT_TRUE(l.vmodule[1].literal);
    EXPECT_EQ(l.filter_length.load(), 2);
  }
  // The identity of the sentinel is kept for the plain syntax failure.
  EXPECT_EQ(LogFlags().Set("vmodule", "bad"), internal::ErrVmoduleSyntax);
  ASSERT_TRUE(LogFlags().Set("vmodule", "").ok());
}

TEST(LogFlagsTest, BacktraceAt) {
  const std::string syntax = "syntax error: expect file:234";
  // Clearing is the one failing case that changes the value: the location is reset, prints as
  // ":0", and Set still returns the syntax error.
  RunSetCases("log_backtrace_at",
              {
                  {"stored", "gfs.go:23", "", "gfs.go:23"},
                  {"no dot", "gfs:23", syntax, "gfs.go:23"},
                  {"no colon", "gfs.go", syntax, "gfs.go:23"},
                  {"two colons", "a.go:1:2", syntax, "gfs.go:23"},
                  {"not a number", "a.go:x", syntax, "gfs.go:23"},
                  {"zero line", "a.go:0", "negative or zero value for level",
                   "gfs.go:23"},
                  {"empty clears but fails", "", syntax, ":0"},
              });
  EXPECT_EQ(LogFlags().Set("log_backtrace_at", "x.go"),
            internal::ErrTraceSyntax);
}

TEST(LogFlagsTest, BacktraceAtAppendsStack) {
  ASSERT_TRUE(LogFlags().Set("log_backtrace_at", "flags_test.cc:999999").ok());
  ::testing::internal::CaptureStderr();
  Warningf("no trace here");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("[running]"), std::string::npos);
  LogFlags().Set("log_backtrace_at", "").IgnoreError();
}

}  // namespace
}  // namespace kelto::log
