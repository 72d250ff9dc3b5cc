// The methods of the platform's services, as the call helpers name them.
//
// A method is its path ("/<package>.<service>/<method>") with the types of
// its request and reply. `KELTO_RPC_METHOD` takes both from the service's
// generated code, so a method that does not exist, or types that do not
// fit it, fail to compile:
//
//   rpc::Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag), context, req);
//   rpc::OpenStream(*channel, KELTO_RPC_METHOD(fe::Objects, GetObject),
//                   std::move(context), request);
#ifndef KELTO_RPC_METHOD_H_
#define KELTO_RPC_METHOD_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <string>
#include <string_view>

#include "api/utf8_check.h"

namespace kelto::rpc {

namespace internal {

inline std::string MethodPath(std::string_view service_full_name,
                              std::string_view method) {
  return "/" + std::string(service_full_name) + "/" + std::string(method);
}

}  // namespace internal

// A method with one request and one reply.
template <typename Request, typename Response>
class UnaryMethod {
 public:
  UnaryMethod(std::string_view service_full_name, std::string_view method)
      : path_(internal::MethodPath(service_full_name, method)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A method with one request and a stream of replies.
template <typename Request, typename Response>
class StreamMethod {
 public:
  StreamMethod(std::string_view service_full_name, std::string_view method)
      : path_(internal::MethodPath(service_full_name, method)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The method `name` of `Service`, its types those of the generated stub's
// member `method`. Use KELTO_RPC_METHOD rather than these.
template <typename Service, typename Stub, typename Request, typename Response>
UnaryMethod<Request, Response> MethodOf(
    grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*),
    std::string_view name) {
  return UnaryMethod<Request, Response>(Service::service_full_name(), name);
}
template <typename Service, typename Stub, typename Request, typename Response>
StreamMethod<Request, Response> MethodOf(
    std::unique_ptr<grpc::ClientReader<Response>> (Stub::*)(
        grpc::ClientContext*, const Request&),
    std::string_view name) {
  return StreamMethod<Request, Response>(Service::service_full_name(), name);
}

// Sets up now what checking the messages of `method` takes (see
// api::PrepareReflection), before workers call it while memory may run
// short.
template <template <typename, typename> class Method, typename Request,
          typename Response>
void PrepareChecks(const Method<Request, Response>&) {
  api::PrepareReflection(Request::descriptor());
  api::PrepareReflection(Response::descriptor());
}

}  // namespace kelto::rpc

// The method `Method` of the generated service class `Service`, as a
// `UnaryMethod` or a `StreamMethod`.
#define KELTO_RPC_METHOD(Service, Method) \
  ::kelto::rpc::MethodOf<Service>(&Service::Stub::Method, #Method)

#endif  // KELTO_RPC_METHOD_H_
