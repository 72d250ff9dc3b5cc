// One attempt of a call, as the gRPC library runs it, with the facts that
// decide whether the call goes out again (call_context.h): whether its
// request went out, whether reply headers came, how many messages came.
//
// A unary call runs on the library's callback interface, the only one that
// says whether reply headers came; a stream is driven by its reader's own
// thread, message by message, with no thread in between.
#ifndef KELTO_RPC_LIBRARY_CALL_H_
#define KELTO_RPC_LIBRARY_CALL_H_

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "rpc/call_context.h"

namespace kelto::rpc::internal {

// Runs one attempt of the unary call of `path` with `request` under
// `context` and waits for its end. The reply's first message goes to
// `*reply`; a second one, which no reply to one request holds, cancels the
// call (`Ending::messages` is 2 then).
Ending UnaryAttempt(grpc::ChannelInterface& channel, const std::string& path,
                    grpc::ClientContext& context,
                    const grpc::ByteBuffer& request, grpc::ByteBuffer* reply);

// One attempt of the server-streaming call of `path` with `request` under
// `context`, read on the caller's thread. An attempt dropped before its end
// is cancelled and its status collected.
class StreamAttempt {
 public:
  // Starts the call and waits until its request went out or could not.
  StreamAttempt(grpc::ChannelInterface& channel, const std::string& path,
                grpc::ClientContext& context, const grpc::ByteBuffer& request);
  ~StreamAttempt();
  StreamAttempt(const StreamAttempt&) = delete;
  StreamAttempt& operator=(const StreamAttempt&) = delete;

  // Whether the request went out whole, as `Ending::sent`.
  bool sent() const { return sent_; }

  // Receives the next message into `*message`; false once there is none,
  // and then `Finish` tells why.
  bool Read(grpc::ByteBuffer* message);

  // The call's status; once, after `Read` returned false.
  grpc::Status Finish();

 private:
  // Waits for the operation of `tag`; whether it succeeded.
  bool Await(void* tag);

  grpc::ClientContext& context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader_;
  bool sent_ = false;
  bool finished_ = false;
};

}  // namespace kelto::rpc::internal

#endif  // KELTO_RPC_LIBRARY_CALL_H_
