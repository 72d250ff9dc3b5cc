#include "rpc/channel_args.h"

#include <grpc/impl/codegen/compression_types.h>
#include <grpc/impl/codegen/grpc_types.h>

namespace kelto::rpc {

grpc::ChannelArguments ChannelArgs(int max_receive_message_size) {
  grpc::ChannelArguments args;
  // A fixed 8 MiB receive window instead of the transport's probing, which
  // grows its buffers far past what a streamed download needs and, on
  // loopback, was several times slower.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
  // Only uncompressed messages: the library would inflate a compressed one
  // whole before any size check, so a few compressed kilobytes could take
  // gigabytes of memory. The servers are told so, and a message that comes
  // compressed all the same reaches the call helpers as it came, which
  // refuse it (message_check.h). The platform's servers gain nothing by
  // compressing chunks of files that mostly are compressed already.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
              1 << GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // No retries inside the library: its retry layer aborts the program on
  // a reply that ends without a status (the headers alone, as a
  // misconfigured proxy sends), where without it the call fails with "No
  // status received". The call helpers send again, themselves, only the
  // calls that the server never took (call_context.h).
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  if (max_receive_message_size != 0) {
    args.SetMaxReceiveMessageSize(max_receive_message_size);
  }
  return args;
}

}  // namespace kelto::rpc
