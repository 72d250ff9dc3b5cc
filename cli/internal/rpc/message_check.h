// The UTF-8 check of the messages that pass through the call helpers.
//
// Protocol Buffers texts must be UTF-8. A request text that is not (a hash
// read from a list file, say) is refused here, before anything is sent, so
// that it never reaches the server mangled or refused for an unclear
// reason. A reply text that is not UTF-8 makes the reply undecodable; the
// gRPC library then reports a reply that never came, and these checks turn
// that into an error naming the field. Stream messages are decoded here
// from their bytes, so that one that does not decode is an error rather
// than the stream's end.
#ifndef KELTO_CLI_INTERNAL_RPC_MESSAGE_CHECK_H_
#define KELTO_CLI_INTERNAL_RPC_MESSAGE_CHECK_H_

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "base/errors/error.h"

namespace kelto::rpc::internal {

// "encoding the request: proto: field <name> contains invalid UTF-8" for
// the first field of `request` that is not UTF-8; success otherwise.
errors::Error CheckRequest(const google::protobuf::Message& request);

// Whether `status` is what the gRPC library reports for a unary reply that
// it could not decode.
bool MaybeUndecodedReply(const grpc::Status& status);

// "decoding the reply: proto: field <name> contains invalid UTF-8" when
// `received`, what the runtime decoded of a reply before it gave up, holds
// a text that is not UTF-8; success otherwise.
errors::Error CheckReply(const google::protobuf::Message& received);

// Decodes the received `bytes` (emptied) into `message`. Fails with
// "decoding the reply: proto: field <name> contains invalid UTF-8" or
// "decoding the reply: proto: cannot parse invalid wire-format data".
errors::Error Decode(grpc::ByteBuffer* bytes,
                     google::protobuf::Message* message);

}  // namespace kelto::rpc::internal

#endif  // KELTO_CLI_INTERNAL_RPC_MESSAGE_CHECK_H_
