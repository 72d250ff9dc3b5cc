// The settings of every connection the program opens.
#ifndef KELTO_RPC_CHANNEL_ARGS_H_
#define KELTO_RPC_CHANNEL_ARGS_H_

#include <grpcpp/support/channel_arguments.h>

namespace kelto::rpc {

// The channel arguments of a connection whose calls go through the call
// helpers (call.h, stream_reader.h): a fixed receive window, messages
// accepted uncompressed only, and no retries inside the library.
// `max_receive_message_size` 0 keeps the library's limit (4 MiB), below 0
// lifts it.
grpc::ChannelArguments ChannelArgs(int max_receive_message_size = 0);

}  // namespace kelto::rpc

#endif  // KELTO_RPC_CHANNEL_ARGS_H_
