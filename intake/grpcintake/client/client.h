// The client of the intake server's gRPC service, as the filter commands
// use it.
//
// Each operation forwards one call of the same name under the caller's
// context (metadata, deadline, cancellation) and returns the reply, or a
// `rpc::StatusError` with the call's status. It adds no metadata, options or
// retries of its own.
#ifndef KELTO_INTAKE_GRPCINTAKE_CLIENT_CLIENT_H_
#define KELTO_INTAKE_GRPCINTAKE_CLIENT_CLIENT_H_

#include <google/protobuf/empty.pb.h>
#include <grpcpp/impl/channel_interface.h>

#include <memory>
#include <string>

#include "api/intake.pb.h"
#include "base/errors/error.h"
#include "intake/grpcintake/api/intake.grpc.pb.h"
#include "rpc/call_context.h"

namespace kelto::grpcintake {

class Client {
 public:
  // A client over `channel`; `base` is the connection's target address
  // (kept for the record only).
  static std::unique_ptr<Client> New(
      std::string base, std::shared_ptr<::grpc::ChannelInterface> channel);

  const std::string& base() const { return base_; }

  errors::Result<::orrindale::api::ListFiltersResponse> ListFilters(
      rpc::CallContext& context,
      const ::orrindale::api::ListFiltersRequest& request);
  errors::Result<::orrindale::api::Filter> GetFilter(
      rpc::CallContext& context,
      const ::orrindale::api::GetFilterRequest& request);
  errors::Result<::orrindale::api::Filter> CreateFilter(
      rpc::CallContext& context,
      const ::orrindale::api::CreateFilterRequest& request);
  errors::Result<::orrindale::api::Filter> UpdateFilter(
      rpc::CallContext& context,
      const ::orrindale::api::UpdateFilterRequest& request);
  errors::Result<::google::protobuf::Empty> DeleteFilter(
      rpc::CallContext& context,
      const ::orrindale::api::DeleteFilterRequest& request);

 private:
  Client(std::string base, std::shared_ptr<::grpc::ChannelInterface> channel)
      : base_(std::move(base)), channel_(std::move(channel)) {}

  std::string base_;
  std::shared_ptr<::grpc::ChannelInterface> channel_;
};

}  // namespace kelto::grpcintake

#endif  // KELTO_INTAKE_GRPCINTAKE_CLIENT_CLIENT_H_
