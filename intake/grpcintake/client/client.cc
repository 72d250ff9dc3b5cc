/*
 * Binds the filter operations to methods of the intake gRPC service. An operation hands the shared
 * channel, the method named through KELTO_RPC_METHOD, the caller's context and the request to
 * rpc::Call, and returns that result unchanged. The operations store nothing in the client, so
 * none depends on an earlier one.
 */
#include "intake/grpcintake/client/client.h"

#include "rpc/call.h"

namespace kelto::grpcintake {

namespace core = ::orrindale::api;

namespace intake = ::orrindale::plinthwork::intake::grpc::api;

std::unique_ptr<Client> Client::New(
    std::string base, std::shared_ptr<::grpc::ChannelInterface> channel) {
  // The constructor is private, so std::make_unique could not reach it. The channel must not be
  // null: the operations dereference it without a check.
  return std::unique_ptr<Client>(
      new Client(std::move(base), std::move(channel)));
}

errors::Result<core::ListFiltersResponse> Client::ListFilters(
    rpc::CallContext& context, const core::ListFiltersRequest& request) {
  return rpc::Call(*channel_, KELTO_RPC_METHOD(intake::Intake, ListFilters),
                   context, request);
}

errors::Result<core::Filter> Client::GetFilter(
    rpc::CallContext& context, const core::GetFilterRequest& request) {
  return rpc::Call(*channel_, KELTO_RPC_METHOD(intake::Intake, GetFilter),
                   context, request);
}

errors::Result<core::Filter> Client::CreateFilter(
    rpc::CallContext& context, const core::CreateFilterRequest& request) {
  return rpc::Call(*channel_, KELTO_RPC_METHOD(intake::Intake, CreateFilter),
                   context, request);
}

errors::Result<core::Filter> Client::UpdateFilter(
    rpc::CallContext& context, const core::UpdateFilterRequest& request) {
  return rpc::Call(*channel_, KELTO_RPC_METHOD(intake::Intake, UpdateFilter),
                   context, request);
}

errors::Result<::google::protobuf::Empty> Client::DeleteFilter(
    rpc::CallContext& context, const core::DeleteFilterRequest& request) {
  return rpc::Call(*channel_, KELTO_RPC_METHOD(intake::Intake, DeleteFilter),
                   context, request);
}

}  // namespace kelto::grpcintake
