// The loopback gRPC server of the benchmarks that fake a service of the
// platform. Header only, so that the benchmarks without gRPC do not link
// it: a program that includes this links gRPC::grpc++.
#ifndef KELTO_BENCH_COMMON_GRPC_SERVER_H_
#define KELTO_BENCH_COMMON_GRPC_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <memory>

namespace kelto::bench {

// A server of `service` on 127.0.0.1, at a port the system picks, given in
// `*port`; nullptr when it cannot start. `service` outlives the server.
inline std::unique_ptr<grpc::Server> StartLoopbackGrpcServer(
    grpc::Service* service, int* port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           port);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

}  // namespace kelto::bench

#endif  // KELTO_BENCH_COMMON_GRPC_SERVER_H_
