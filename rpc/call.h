// One unary call, as a value or an error.
//
//   ASSIGN_OR_RETURN(orrindale::api::Tag tag,
//                    rpc::Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag),
//                              context, request));
//
// The call passes the caller's context (metadata, deadline, cancellation)
// and the request through unchanged. It is sent again on the same channel
// only while the server never took it (call_context.h); a call whose reply
// headers came is the server's and is never sent again. A context without
// a deadline gets `kUnaryCallLimit`, which all attempts share, so that a
// server that accepts a call and never answers cannot hang a command. A
// failed call yields no reply and a `StatusError` with the call's status,
// so the code stays testable by the caller. A request with a text that is
// not UTF-8 is not sent. The reply arrives as bytes and is decoded here
// (message_check.h): a reply that does not decode, or that comes
// compressed, is an error of its own.
#ifndef KELTO_RPC_CALL_H_
#define KELTO_RPC_CALL_H_

#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <type_traits>

#include "base/errors/error.h"
#include "rpc/call_context.h"
#include "rpc/library_call.h"
#include "rpc/message_check.h"
#include "rpc/method.h"
#include "rpc/status_error.h"

namespace kelto::rpc {

// The time a unary call may take when its caller set no deadline.
inline constexpr std::chrono::minutes kUnaryCallLimit{5};

// Calls `method` on `channel` with `request` under `context`, which serves
// this one call only. Returns the reply, or a `StatusError` when the status
// is not OK.
template <typename Request, typename Response>
errors::Result<Response> Call(grpc::ChannelInterface& channel,
                              const UnaryMethod<Request, Response>& method,
                              CallContext& context,
                              const std::type_identity_t<Request>& request) {
  RETURN_IF_ERROR(internal::Begin(context));
  ASSIGN_OR_RETURN(const grpc::ByteBuffer sent, internal::Encode(request));
  if (context.deadline() == std::chrono::system_clock::time_point::max()) {
    context.set_deadline(std::chrono::system_clock::now() + kUnaryCallLimit);
  }
  while (true) {
    internal::Attempt call(context);
    grpc::ByteBuffer bytes;
    const internal::Ending ended =
        internal::UnaryAttempt(channel, method.path(), call, sent, &bytes);
    if (ended.messages > 1) {
      return FromStatus(
          grpc::Status(grpc::StatusCode::INTERNAL,
                       "more than one message returned for unary request"));
    }
    if (!ended.status.ok()) {
      if (call.SendAgain(ended)) continue;
      // The library ends a call whose reply came compressed in its own
      // words ("Compression algorithm 'gzip' is disabled."), unless the
      // reply was quicker; then the check below says the same.
      return FromStatus(ended.status);
    }
    if (ended.messages == 0) {
      // In the library's own words for a unary call.
      return FromStatus(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                     "No message returned for unary request"));
    }
    Response response;
    RETURN_IF_ERROR(internal::Decode(&bytes, &response));
    return response;
  }
}

}  // namespace kelto::rpc

#endif  // KELTO_RPC_CALL_H_
