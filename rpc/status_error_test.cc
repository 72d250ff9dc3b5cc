/*
 * Checks the path from a grpc::Status to an error and back. Each status goes in through
 * FromStatus; the tests then compare the text that Message builds, the number that Code recovers
 * and, where it matters, the description kept in the StatusError. Wrapped and flattened errors
 * show when the status can still be found and when only its text is left.
 */
#include "rpc/status_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::rpc {
namespace {

TEST(StatusErrorTest, MessageNamesTheCode) {
  struct Case {
    grpc::StatusCode code;
    std::string want;
  };
  // The sixteen codes other than OK, then two numbers that the enum does not name: one past its
  // last value and one negative.
  const std::vector<Case> cases = {
      {grpc::StatusCode::CANCELLED, "Canceled"},
      {grpc::StatusCode::UNKNOWN, "Unknown"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::StatusCode::NOT_FOUND, "NotFound"},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::ABORTED, "Aborted"},
      {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {grpc::StatusCode::INTERNAL, "Internal"},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {grpc::StatusCode::DATA_LOSS, "DataLoss"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {static_cast<grpc::StatusCode>(17), "Code(17)"},
      {static_cast<grpc::StatusCode>(-3), "Code(-3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    errors::Error err = FromStatus(grpc::Status(c.code, "the server said no"));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(),
              "rpc error: code = " + c.want + " desc = the server said no");
    // Holds for the unnamed numbers too: the code is carried as a number and does not pass through
    // its name.
    EXPECT_EQ(Code(err), c.code);
  }
}

TEST(StatusErrorTest, OkStatusIsSuccess) {
  errors::Error err = FromStatus(grpc::Status::OK);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(Code(err), grpc::StatusCode::OK);
}

TEST(StatusErrorTest, EmptyDescriptionKeepsTheLayout) {
  // The text ends in the space after "desc =", so code that matches or trims the message must
  // expect it.
  errors::Error err = FromStatus(grpc::Status(grpc::StatusCode::INTERNAL, ""));
  EXPECT_EQ(err.Message(), "rpc error: code = Internal desc = ");
}

// A server's message is shown terminal-safe and cut to a readable length;
// the status itself keeps the message as the server sent it.
TEST(StatusErrorTest, ServerMessageIsTerminalSafeAndBounded) {
  // Well past the limit of 1024 bytes, so that the cut is certain to happen.
  const std::string long_text(5000, 'x');
  struct Case {
    std::string name;
    std::string message;
    std::string want_desc;
  };
  const std::vector<Case> cases = {
      {"retitle and clear", "\x1b]0;owned\x07\x1b[2Jgone",
       "\\x1b]0;owned\\x07\\x1b[2Jgone"},
      {"c1 control sequence introducer",
       "a\xc2\x9b"
       "2Jb",
       "a\\u009b2Jb"},
      {"carriage return over the text", "ok\rfake", "ok\\x0dfake"},
      {"invalid UTF-8", "caf\xe9", "caf\\xe9"},
      {"tab and newline kept", "a\tb\nc", "a\tb\nc"},
      {"long message cut", long_text, std::string(1024, 'x') + "\xe2\x80\xa6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err =
        FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, c.message));
    EXPECT_EQ(err.Message(),
              "rpc error: code = NotFound desc = " + c.want_desc);
    // Escaping and cutting happen only in Message, so code that needs the server's exact words can
    // still read them here.
    EXPECT_EQ(errors::As<StatusError>(err)->description(), c.message);
  }
}

TEST(StatusErrorTest, CodeStaysReachableThroughWrapping) {
  errors::Error cause =
      FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such rule"));
  // errors::W is what keeps `cause` attached; the text would look the same with `cause` passed
  // directly.
  errors::Error wrapped =
      errors::Errorf("client.DeleteRule({}): {}", "r1", errors::W(cause));
  EXPECT_EQ(wrapped.Message(),
            "client.DeleteRule(r1): rpc error: code = NotFound desc = no such "
            "rule");
  EXPECT_EQ(Code(wrapped), grpc::StatusCode::NOT_FOUND);
  const StatusError* status = errors::As<StatusError>(wrapped);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->description(), "no such rule");
  // Identity survives as well: the wrapped error still matches the very error it was built from.
  EXPECT_TRUE(errors::Is(wrapped, cause));

  // Formatted as a plain value, only the text remains.
  errors::Error text_only = errors::Errorf("failed: {}", cause);
  EXPECT_EQ(errors::As<StatusError>(text_only), nullptr);
  EXPECT_EQ(Code(text_only), grpc::StatusCode::UNKNOWN);
}

TEST(StatusErrorTest, OtherErrorsHaveCodeUnknown) {
  // An error that never came from a call is still a failure, so its code must not be OK.
  EXPECT_EQ(Code(errors::New("disk full")), grpc::StatusCode::UNKNOWN);
}

}  // namespace
}  // namespace kelto::rpc
