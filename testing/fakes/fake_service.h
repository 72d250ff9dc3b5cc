// The base and the method macros of fake gRPC services.
//
// A fake service derives from `FakeService<G>`, where G is the generated
// service class, and forwards each method to its `FakeServer` with one macro
// line, in the method order of the schema:
//
//   class FakeTags final : public
//   FakeService<::orrindale::plinthwork::frontend::api::Tags> {
//    public:
//     using FakeService::FakeService;
//     KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Tags, CreateTag,
//     frontend::CreateTagRequest,
//                      orrindale::api::Tag)
//     ...
//   };
//
// A signature that does not match the generated base fails to compile
// (`override`), so a fake cannot drift from the schema unnoticed.
#ifndef KELTO_TESTING_FAKES_FAKE_SERVICE_H_
#define KELTO_TESTING_FAKES_FAKE_SERVICE_H_

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "testing/fakes/fake_server.h"

namespace kelto::fakes {

template <typename GrpcService>
class FakeService : public GrpcService::Service {
 public:
  explicit FakeService(FakeServer& server) : server_(server) {}

 protected:
  FakeServer& server_;
};

}  // namespace kelto::fakes

// A unary method answered by the fake server.
#define KELTO_FAKE_UNARY(Grpc, Method, Request, Response)                      \
  ::grpc::Status Method(::grpc::ServerContext* context,                        \
                        const Request* request, Response* response) override { \
    static const std::string path =                                            \
        ::kelto::fakes::MethodPath(Grpc::service_full_name(), #Method);        \
    return server_.HandleUnary(context, path, *request, response);             \
  }

// A server-streaming method answered by the fake server.
#define KELTO_FAKE_SERVER_STREAM(Grpc, Method, Request, Response)          \
  ::grpc::Status Method(::grpc::ServerContext* context,                    \
                        const Request* request,                            \
                        ::grpc::ServerWriter<Response>* writer) override { \
    static const std::string path =                                        \
        ::kelto::fakes::MethodPath(Grpc::service_full_name(), #Method);    \
    return server_.HandleServerStream(                                     \
        context, path, *request, Response::descriptor(),                   \
        [writer](const ::google::protobuf::Message& message) {             \
          Response typed;                                                  \
          typed.CopyFrom(message);                                         \
          return writer->Write(typed);                                     \
        });                                                                \
  }

#endif  // KELTO_TESTING_FAKES_FAKE_SERVICE_H_
