#include "rpc/message_check.h"

#include <grpc/compression.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/status.h>

#include <string>

#include "api/utf8_check.h"
#include "rpc/status_error.h"

namespace grpc::internal {

// The library's access to the buffer below a ByteBuffer, which it offers
// for tests; here it tells whether a received message is still compressed.
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* bytes) : bytes_(bytes) {}
  grpc_byte_buffer* c_buffer() { return bytes_->c_buffer(); }

 private:
  ByteBuffer* bytes_;
};

}  // namespace grpc::internal

namespace kelto::rpc::internal {
namespace {

// The compression of received `bytes`, GRPC_COMPRESS_NONE for plain ones.
grpc_compression_algorithm CompressionOf(grpc::ByteBuffer* bytes) {
  grpc_byte_buffer* c = grpc::internal::GrpcByteBufferPeer(bytes).c_buffer();
  if (c == nullptr || c->type != GRPC_BB_RAW) return GRPC_COMPRESS_NONE;
  return c->data.raw.compression;
}

// "decoding the reply: proto: field <name> contains invalid UTF-8" when
// `received`, what the runtime decoded of a reply before it gave up, holds
// a text that is not UTF-8; success otherwise.
errors::Error CheckReply(const google::protobuf::Message& received) {
  if (errors::Error e = api::CheckUtf8(received); !e.ok()) {
    return errors::Errorf("decoding the reply: {}", errors::W(e));
  }
  return errors::OK();
}

}  // namespace

errors::Error CheckRequest(const google::protobuf::Message& request) {
  if (errors::Error e = api::CheckUtf8(request); !e.ok()) {
    return errors::Errorf("encoding the request: {}", errors::W(e));
  }
  return errors::OK();
}

errors::Result<grpc::ByteBuffer> Encode(
    const google::protobuf::Message& request) {
  RETURN_IF_ERROR(CheckRequest(request));
  grpc::ByteBuffer bytes;
  bool own_buffer = false;
  if (grpc::Status serialized =
          grpc::SerializationTraits<google::protobuf::Message>::Serialize(
              request, &bytes, &own_buffer);
      !serialized.ok()) {
    return FromStatus(serialized);
  }
  return bytes;
}

errors::Error Decode(grpc::ByteBuffer* bytes,
                     google::protobuf::Message* message) {
  // Reading a compressed buffer would inflate it whole, whatever its size.
  if (grpc_compression_algorithm algorithm = CompressionOf(bytes);
      algorithm != GRPC_COMPRESS_NONE) {
    bytes->Clear();
    const char* name = "unknown";
    grpc_compression_algorithm_name(algorithm, &name);
    return FromStatus(grpc::Status(
        grpc::StatusCode::UNIMPLEMENTED,
        "Compression algorithm '" + std::string(name) + "' is disabled."));
  }
  bool parsed = false;
  {
    grpc::ProtoBufferReader reader(bytes);
    parsed = reader.status().ok() && message->ParseFromZeroCopyStream(&reader);
  }
  bytes->Clear();
  if (parsed) return errors::OK();
  // A text that is not UTF-8 stops the decoding where it stands: name it.
  RETURN_IF_ERROR(CheckReply(*message));
  static const errors::Error* invalid = new errors::Error(
      errors::New("proto: cannot parse invalid wire-format data"));
  return errors::Errorf("decoding the reply: {}", errors::W(*invalid));
}

}  // namespace kelto::rpc::internal
