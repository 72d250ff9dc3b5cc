// Errors that carry the gRPC status of a failed call.
//
// A failed call becomes a `StatusError`, whose message is the status in the
// form users see ("rpc error: code = NotFound desc = no such rule"). Callers
// that must react to the code find it with `errors::As<StatusError>` or
// `Code`, never by reading the message; the error stays reachable when a
// caller wraps it with `errors::W`.
#ifndef KELTO_RPC_STATUS_ERROR_H_
#define KELTO_RPC_STATUS_ERROR_H_

#include <grpcpp/support/status.h>

#include <string>

#include "base/errors/error.h"

namespace kelto::rpc {

// The error of a call that ended with a status other than OK.
class StatusError : public errors::ErrorObject {
 public:
  explicit StatusError(grpc::Status status) : status_(std::move(status)) {}

  // "rpc error: code = <code name> desc = <status message>", the status
  // message cut to 1 KiB and made terminal-safe (strutils::ServerText).
  std::string Message() const override;

  grpc::StatusCode code() const { return status_.error_code(); }
  // The status message as the server or the transport gave it, uncut and
  // unescaped.
  std::string description() const { return status_.error_message(); }
  const grpc::Status& status() const { return status_; }

 private:
  grpc::Status status_;
};

// The name of a status code as error messages spell it ("NotFound",
// "DeadlineExceeded", ...); "Code(<number>)" for a number without a name.
std::string CodeName(grpc::StatusCode code);

// Success for an OK status, otherwise a `StatusError` holding `status`.
errors::Error FromStatus(const grpc::Status& status);

// The status code that `err` carries: OK for success, the code of the first
// `StatusError` reachable from `err`, and UNKNOWN for any other error.
grpc::StatusCode Code(const errors::Error& err);

}  // namespace kelto::rpc

#endif  // KELTO_RPC_STATUS_ERROR_H_
