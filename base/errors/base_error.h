// Errors that carry a gRPC status code, a request id, status details, a
// message for users and the place they were made.
//
// `Newf` formats a message like `Errorf` (wrapping `W(cause)` arguments) and
// returns an error whose text starts with its request id: "<id> message".
// Its fields come from the cause: an inner `BaseError` lends all of them
// (so the id shows once, however deep the wrapping); a wrapped gRPC status
// lends its code, message (as the user message), request id and details;
// otherwise the code is DeadlineExceeded or Canceled when those context
// errors are wrapped, else Internal, and the id is a fresh random UUID.
// `GRPCStatusOf` turns any error back into a status with a `RequestInfo`
// and, when there is a user message, a `LocalizedMessage` detail.
#ifndef KELTO_BASE_ERRORS_BASE_ERROR_H_
#define KELTO_BASE_ERRORS_BASE_ERROR_H_

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/error.h"

namespace kelto::errors {

// The errors of an ended context (see base/context), here so that error
// codes can be chosen from them.
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

// Implemented by errors that stand for a gRPC status.
class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual grpc::Status GRPCStatus() const = 0;
};

// One status detail: a schema message, a detail that failed to decode (an
// error), or any other value (never sent).
class Detail {
 public:
  Detail(const google::protobuf::Message& message);  // NOLINT: copies it
  Detail(std::shared_ptr<const google::protobuf::Message> message);  // NOLINT
  Detail(Error err);                                                 // NOLINT
  template <typename T>
  static Detail Other(T value) {
    Detail d;
    d.value_ = std::any(std::move(value));
    return d;
  }
  // The message, or nullptr for other kinds.
  const google::protobuf::Message* message() const;
  // The decoding error, or nullptr.
  const Error* error() const;

 private:
  Detail() = default;
  std::variant<std::shared_ptr<const google::protobuf::Message>, Error,
               std::any>
      value_;
};

struct LocationData {
  std::string stack_trace;
  std::string file_path;
  int64_t line_num = 0;
  std::string func_name;
};

class BaseError : public ErrorObject, public StatusProvider {
 public:
  struct Fields {
    grpc::StatusCode code = grpc::StatusCode::INTERNAL;
    std::vector<Detail> details;
    Error internal_error;  // never empty
    std::string user_msg;
    std::string request_id;
    LocationData location;
  };
  explicit BaseError(Fields f) : f_(std::move(f)) {}

  // "<request id> " and the formatted text without any copy of that prefix.
  std::string Message() const override;
  // The one error the format wrapped, if exactly one.
  std::vector<Error> Unwrapped() const override;
  grpc::Status GRPCStatus() const override;

  grpc::StatusCode code() const { return f_.code; }
  const std::vector<Detail>& details() const { return f_.details; }
  const std::string& user_msg() const { return f_.user_msg; }
  const std::string& request_id() const { return f_.request_id; }
  const LocationData& location() const { return f_.location; }
  const Fields& fields() const { return f_; }

 private:
  Fields f_;
};

// A factory of BaseErrors with its request-id source.
class Errors {
 public:
  explicit Errors(std::function<std::string()> request_id_generator)
      : request_id_generator_(std::move(request_id_generator)) {}
  // Builds the BaseError for an already formatted error (see the top).
  Error Make(Error formatted, const std::source_location& caller) const;

 private:
  std::function<std::string()> request_id_generator_;
};

// The program's factory: random version-4 UUIDs, safe from any thread.
const Errors& DefaultErrors();
std::string NewRequestID();

namespace internal {
template <typename... Args>
struct NewfFormat {
  template <typename S>
  consteval NewfFormat(  // NOLINT: implicit so callers pass plain literals
      const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};
}  // namespace internal

// Formats a BaseError with the default factory (see the top).
template <typename... Args>
Error Newf(internal::NewfFormat<std::type_identity_t<Args>...> f,
           Args&&... args) {
  return DefaultErrors().Make(
      Errorf<Args...>(f.format, std::forward<Args>(args)...), f.location);
}

// Copies of a BaseError with one field changed; other errors unchanged.
// A user message is only set when there is none yet.
Error WithCode(const Error& err, grpc::StatusCode code);
Error WithDetails(const Error& err, std::vector<Detail> details);
Error WithUserMsg(const Error& err, std::string msg);

// The location of the BaseError reachable from `err`; empty if none.
LocationData LocationOf(const Error& err);

// The status of `err`: OK for success, the status of the first error that
// has one, else UNKNOWN with the error's text.
grpc::Status GRPCStatusOf(const Error& err);

// The error of a failed call ("rpc error: code = NotFound desc = ...");
// empty for an OK status.
Error FromGRPCStatus(const grpc::Status& status);

// The details of a status, decoded ("" type names fail as errors).
std::vector<Detail> StatusDetails(const grpc::Status& status);

// The name of a code as in "NotFound"; "Code(17)" when unknown.
std::string CodeName(grpc::StatusCode code);

}  // namespace kelto::errors

#endif  // KELTO_BASE_ERRORS_BASE_ERROR_H_
