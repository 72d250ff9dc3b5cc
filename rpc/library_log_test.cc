#include "rpc/library_log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelto::rpc
