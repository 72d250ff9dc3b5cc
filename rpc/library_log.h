// Routes the gRPC library's own log lines through the program's logger,
// their text made terminal-safe.
//
// The library quotes what a server sent in some of its lines (a header
// value it could not parse, say), and its own writer prints that raw on
// standard error, where an escape sequence would act on the terminal.
// Which lines the library hands over is still its own choice: GRPC_VERBOSITY
// (ERROR unless set) filters them before they reach the handler.
#ifndef KELTO_RPC_LIBRARY_LOG_H_
#define KELTO_RPC_LIBRARY_LOG_H_

namespace kelto::rpc {

// Installs the handler; call once at start-up, before any call is made.
void RouteGrpcLogs();

}  // namespace kelto::rpc

#endif  // KELTO_RPC_LIBRARY_LOG_H_
