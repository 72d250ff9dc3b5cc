#include "rpc/library_log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/alloc_fault/alloc_fault.h"

namespace kelto::rpc {
namespace {

// The library's lines, a server's text in them, reach standard error
// through the logger with every control character shown as an escape; the
// library's verbosity still decides which lines come at all.
TEST(LibraryLogTest, LinesGoThroughTheLoggerEscaped) {
  RouteGrpcLogs();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "bad value=%s", "text/\x1b]0;PWNED\x07");
  gpr_log(GPR_INFO, "%s", "below the verbosity");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("ERROR: logging before flag.Parse: E", 0), 0u) << err;
  EXPECT_NE(err.find("] grpc library_log_test.cc:"), std::string::npos) << err;
  EXPECT_NE(err.find(": bad value=text/\\x1b]0;PWNED\\x07\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find("below the verbosity"), std::string::npos) << err;

  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_INFO, "%s", "now shown");
  err = ::testing::internal::GetCapturedStderr();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  EXPECT_EQ(err.rfind("ERROR: logging before flag.Parse: I", 0), 0u) << err;
  EXPECT_NE(err.find("now shown\n"), std::string::npos) << err;
}

// A line that finds no memory to be escaped, formatted or written is
// dropped inside the handler: no exception reaches the library, which
// could not pass it on, and the next line goes out as ever.
TEST(LibraryLogTest, LineWithoutMemoryIsDroppedWithoutThrowing) {
  RouteGrpcLogs();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  // The library formats its line with malloc; the handler's copies of a
  // line this long are the only allocations of their size.
  constexpr size_t kLength = 1 << 16;
  const std::string line(kLength, 'a');
  ::testing::internal::CaptureStderr();
  {
    testutil::FailAllocations fail({.min_size = kLength,
                                    .max_size = 16 * kLength,
                                    .this_thread_only = true});
    EXPECT_NO_THROW(gpr_log(GPR_ERROR, "%s", line.c_str()));
    EXPECT_GT(fail.failed(), 0);
  }
  gpr_log(GPR_ERROR, "%s", "after the failure");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(line), std::string::npos);
  EXPECT_NE(err.find(": after the failure\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelto::rpc
