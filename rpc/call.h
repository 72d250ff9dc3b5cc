// One unary call, as a value or an error.
//
//   ASSIGN_OR_RETURN(orrindale::api::Tag tag,
//                    rpc::Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag),
//                              context, request));
//
// The call passes the caller's context (metadata, deadline, cancellation)
// and the request through unchanged. It is sent again, once, on the same
// channel, only when the server never took it (call_context.h); a call
// that the server saw is never sent again. A context without a deadline
// gets `kUnaryCallLimit`, which both attempts share, so that a server that
// accepts a call and never answers cannot hang a command. A failed call
// yields no reply and a `StatusError` with the call's status, so the code
// stays testable by the caller. A request with a text that is not UTF-8 is
// not sent. The reply arrives as bytes and is decoded here
// (message_check.h): a reply that does not decode, or that comes
// compressed, is an error of its own.
#ifndef KELTO_RPC_CALL_H_
#define KELTO_RPC_CALL_H_

#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <memory>
#include <type_traits>

#include "base/errors/error.h"
#include "rpc/call_context.h"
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
  ASSIGN_OR_RETURN(const grpc::ByteBuffer sent, internal::Encode(request));
  if (context.deadline() == std::chrono::system_clock::time_point::max()) {
    context.set_deadline(std::chrono::system_clock::now() + kUnaryCallLimit);
  }
  grpc::internal::RpcMethod rpc(method.path().c_str(),
                                grpc::internal::RpcMethod::NORMAL_RPC);
  while (true) {
    internal::Attempt call(context);
    // Issued as the stream reader issues its calls (the request sent
    // first, then the reply read, then the status), not as the library's
    // one-batch unary call, which waits for the status behind a second
    // message that it never reads, up to the call's deadline.
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
            &channel, rpc, &call.context(), sent));
    grpc::ByteBuffer bytes;
    const bool received = reader->Read(&bytes);
    // The status comes only after every message was read: a second
    // message, which no reply to one request holds, ends the call here.
    if (grpc::ByteBuffer extra; received && reader->Read(&extra)) {
      call.context().TryCancel();
      [[maybe_unused]] grpc::Status cancelled = reader->Finish();
      return FromStatus(
          grpc::Status(grpc::StatusCode::INTERNAL,
                       "more than one message returned for unary request"));
    }
    grpc::Status status = reader->Finish();
    if (!status.ok()) {
      if (call.SendAgain(status, received)) continue;
      // The library ends a call whose reply came compressed in its own
      // words ("Compression algorithm 'gzip' is disabled."), unless the
      // reply was quicker; then the check below says the same.
      return FromStatus(status);
    }
    if (!received) {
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
