// The checks of the messages that pass through the call helpers.
//
// Protocol Buffers texts must be UTF-8. A request text that is not (a hash
// read from a list file, say) is refused here, before anything is sent, so
// that it never reaches the server mangled or refused for an unclear
// reason.
//
// Replies arrive as bytes and are decoded here, so that a reply that does
// not decode is an error of its own, naming the field when a text is not
// UTF-8, rather than a reply that never came or a stream's normal end. A
// reply that comes compressed is refused without being inflated: the
// connections accept uncompressed messages only, and a few compressed
// kilobytes could unpack into gigabytes.
#ifndef KELTO_RPC_MESSAGE_CHECK_H_
#define KELTO_RPC_MESSAGE_CHECK_H_

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/errors/error.h"

namespace kelto::rpc::internal {

// "encoding the request: proto: field <name> contains invalid UTF-8" for
// the first field of `request` that is not UTF-8; success otherwise.
errors::Error CheckRequest(const google::protobuf::Message& request);

// `request`, checked as above, as the bytes that go out: once for every
// attempt of its call. A request that cannot be serialized fails with the
// library's status, as its unary call would, rather than the assertion of
// its stream reader.
errors::Result<grpc::ByteBuffer> Encode(
    const google::protobuf::Message& request);

// Decodes the received `bytes` (emptied) into `message`. Fails with
// "decoding the reply: proto: field <name> contains invalid UTF-8" or
// "decoding the reply: proto: cannot parse invalid wire-format data"; a
// compressed message fails, uninflated, with the status the gRPC library
// gives it ("rpc error: code = Unimplemented desc = Compression algorithm
// 'gzip' is disabled.").
errors::Error Decode(grpc::ByteBuffer* bytes,
                     google::protobuf::Message* message);

}  // namespace kelto::rpc::internal

#endif  // KELTO_RPC_MESSAGE_CHECK_H_
