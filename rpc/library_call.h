// One attempt of a call, as the gRPC library runs it, with the facts that
// decide whether the call goes out again (call_context.h).
//
// Unary calls and streams alike run as a stream in both directions, which
// the server cannot tell from either: the request's headers go out alone
// first, so that the library says whether they were written to a
// connection, then the request with the end of the client's side, and the
// reply is read message by message to its end. Everything runs on the
// caller's thread, on a completion queue of the attempt's own, and every
// wait on the library is bounded by the attempt's `WaitLimit`: past it the
// attempt is cancelled and given up, never waited on again, and what the
// library may still touch stays for it.
#ifndef KELTO_RPC_LIBRARY_CALL_H_
#define KELTO_RPC_LIBRARY_CALL_H_

#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "rpc/call_context.h"

namespace kelto::rpc::internal {

class LibraryCall {
 public:
  // Starts the call of `path` with `request` under `attempt`, which must
  // outlive it, and waits until its headers were written or could not be.
  LibraryCall(grpc::ChannelInterface& channel, const std::string& path,
              Attempt& attempt, const grpc::ByteBuffer& request);
  // Cancels the call when it has not ended, and collects what it still has
  // under way.
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

  // As `Ending::headers_written`.
  bool headers_written() const { return ending_.headers_written; }

  // Receives the next message into `*message`; false once there is none,
  // and then `Finish` tells why.
  bool Read(grpc::ByteBuffer* message);

  // How the call ended; once, after `Read` returned false.
  Ending Finish();

 private:
  // The operations of a call, one of each under way at a time.
  enum Op { kStarted, kWritten, kHeaders, kRead, kFinished, kOps };
  struct Flight;

  // Waits for `op`, which is under way; whether it succeeded. False, with
  // the attempt given up, once its wait limit passed.
  bool Await(Op op);
  void Collect(Op op, bool ok);
  void GiveUp();

  grpc::ChannelInterface& channel_;
  Attempt& attempt_;
  // Null once given up: the library keeps it.
  std::unique_ptr<Flight> flight_;
  unsigned pending_ = 0;  // a bit for each operation under way
  unsigned done_ = 0;     // a bit for each that ended and was not yet awaited
  unsigned ok_ = 0;       // and whether it succeeded
  bool finished_ = false;
  Ending ending_;
};

// Runs one attempt of the unary call of `path` with `request` under
// `attempt` to its end. The reply's first message goes to `*reply`; a
// second one, which no reply to one request holds, cancels the call
// (`Ending::messages` is 2 then).
Ending UnaryAttempt(grpc::ChannelInterface& channel, const std::string& path,
                    Attempt& attempt, const grpc::ByteBuffer& request,
                    grpc::ByteBuffer* reply);

}  // namespace kelto::rpc::internal

#endif  // KELTO_RPC_LIBRARY_CALL_H_
