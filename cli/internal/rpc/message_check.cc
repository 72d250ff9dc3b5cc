#include "cli/internal/rpc/message_check.h"

#include <grpcpp/support/proto_buffer_reader.h>

#include "api/utf8_check.h"

namespace kelto::rpc::internal {

errors::Error CheckRequest(const google::protobuf::Message& request) {
  if (errors::Error e = api::CheckUtf8(request); !e.ok()) {
    return errors::Errorf("encoding the request: {}", errors::W(e));
  }
  return errors::OK();
}

bool MaybeUndecodedReply(const grpc::Status& status) {
  // The library's own words when a unary call ends OK without a message it
  // could decode.
  return status.error_code() == grpc::StatusCode::UNIMPLEMENTED &&
         status.error_message() == "No message returned for unary request";
}

errors::Error CheckReply(const google::protobuf::Message& received) {
  if (errors::Error e = api::CheckUtf8(received); !e.ok()) {
    return errors::Errorf("decoding the reply: {}", errors::W(e));
  }
  return errors::OK();
}

errors::Error Decode(grpc::ByteBuffer* bytes,
                     google::protobuf::Message* message) {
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
