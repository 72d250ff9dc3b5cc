/*
 * Turns a gRPC status into an error and finds its code again. FromStatus wraps a failed status in
 * a StatusError, Message renders it for people with the help of CodeName, and Code takes the
 * number from the object, not from the text.
 */
#include "rpc/status_error.h"

#include <fmt/format.h>

#include <memory>

#include "base/text/strutils/terminal.h"

namespace kelto::rpc {

std::string StatusError::Message() const {
  // The message comes from the server (or whatever answers in its place) and
  // reaches terminals and logs: shown bounded, with its control characters
  // visible instead of acted upon.
  return fmt::format("rpc error: code = {} desc = {}", CodeName(code()),
                     strutils::ServerText(description()));
}

// The spellings differ from the enumerators in more than case: CANCELLED becomes "Canceled", with
// one l.
std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A status can hold a number that the enum does not name; the cast prints that number, so 17
    // gives "Code(17)".
    default:
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

errors::Error FromStatus(const grpc::Status& status) {
  // Tested first, so that no StatusError made here holds an OK status.
  if (status.ok()) return errors::OK();
  return errors::Error(std::make_shared<StatusError>(status));
}

grpc::StatusCode Code(const errors::Error& err) {
  if (err.ok()) return grpc::StatusCode::OK;
  // The search follows wrapped causes, so context added with errors::W keeps the code. An error
  // flattened to text has no StatusError left and falls to UNKNOWN below.
  if (const StatusError* status = errors::As<StatusError>(err)) {
    return status->code();
  }
  return grpc::StatusCode::UNKNOWN;
}

}  // namespace kelto::rpc
