// One unary call through a generated stub, as a value or an error.
//
//   ASSIGN_OR_RETURN(orrindale::api::Tag tag,
//                    rpc::Call(*stub, &Tags::Stub::CreateTag, context, req));
//
// The call passes the caller's context (metadata, deadline, cancellation)
// and the request through unchanged and retries nothing. A context without
// a deadline gets `kUnaryCallLimit`, so that a server that accepts a call
// and never answers cannot hang a command. A failed call yields no response and
// a `StatusError` with the call's status, so the code stays testable by the
// caller. A request with a text that is not UTF-8 is not sent, and a reply
// that did not decode for that reason is reported as such (message_check.h).
#ifndef KELTO_CLI_INTERNAL_RPC_CALL_H_
#define KELTO_CLI_INTERNAL_RPC_CALL_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <type_traits>

#include "base/errors/error.h"
#include "cli/internal/rpc/message_check.h"
#include "cli/internal/rpc/status_error.h"

namespace kelto::rpc {

// The time a unary call may take when its caller set no deadline.
inline constexpr std::chrono::minutes kUnaryCallLimit{5};

// Calls `method` of `stub` with `request` under `context`, which serves this
// one call only. Returns the response, or a `StatusError` when the status
// is not OK.
template <typename Stub, typename StubBase, typename Request, typename Response>
errors::Result<Response> Call(
    Stub& stub,
    grpc::Status (StubBase::*method)(grpc::ClientContext*, const Request&,
                                     Response*),
    grpc::ClientContext& context,
    const std::type_identity_t<Request>& request) {
  static_assert(std::is_base_of_v<StubBase, Stub>,
                "the method must belong to the stub");
  RETURN_IF_ERROR(internal::CheckRequest(request));
  if (context.deadline() == std::chrono::system_clock::time_point::max()) {
    context.set_deadline(std::chrono::system_clock::now() + kUnaryCallLimit);
  }
  Response response;
  grpc::Status status = (stub.*method)(&context, request, &response);
  if (!status.ok()) {
    if (internal::MaybeUndecodedReply(status)) {
      RETURN_IF_ERROR(internal::CheckReply(response));
    }
    return FromStatus(status);
  }
  return response;
}

}  // namespace kelto::rpc

#endif  // KELTO_CLI_INTERNAL_RPC_CALL_H_
