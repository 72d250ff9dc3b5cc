// Routes the schema runtime's own log lines (parse and encoding warnings,
// runtime errors) through the program's logger instead of writing them to
// standard error directly.
#ifndef KELTO_API_PROTOBUF_LOG_H_
#define KELTO_API_PROTOBUF_LOG_H_

namespace kelto::api {

// Installs the handler; call once at start-up, before any message is used.
void RouteProtobufLogs();

}  // namespace kelto::api

#endif  // KELTO_API_PROTOBUF_LOG_H_
