#include "api/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>

#include "api/identifier.pb.h"

namespace kelto::api {
namespace {

TEST(ProtobufLogTest, RuntimeLinesGoThroughTheLogger) {
  RouteProtobufLogs();
  ::testing::internal::CaptureStderr();
  // A proto3 string that is not UTF-8 makes the runtime log an error while
  // encoding.
  orrindale::api::EnvironmentId id;
  id.set_id("\xff");
  std::string out = id.SerializeAsString();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.size(), 3u);
  // The logger's prefix and header, then the runtime's position and text.
  EXPECT_EQ(err.rfind("ERROR: logging before flag.Parse: E", 0), 0u) << err;
  EXPECT_NE(err.find("] protobuf "), std::string::npos) << err;
  EXPECT_NE(err.find("invalid UTF-8"), std::string::npos) << err;
  EXPECT_NE(err.find("orrindale.api.EnvironmentId.id"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace kelto::api
