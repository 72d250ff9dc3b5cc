#include "intake/grpcintake/client/client.h"

#include "cli/internal/rpc/call.h"

namespace kelto::grpcintake {

namespace core = ::orrindale::api;

std::unique_ptr<Client> Client::New(std::string base,
                                    std::unique_ptr<IntakeStub> ic) {
  return std::unique_ptr<Client>(new Client(std::move(base), std::move(ic)));
}

errors::Result<core::ListFiltersResponse> Client::ListFilters(
    ::grpc::ClientContext& context, const core::ListFiltersRequest& request) {
  return rpc::Call(*ic_, &IntakeStub::ListFilters, context, request);
}

errors::Result<core::Filter> Client::GetFilter(
    ::grpc::ClientContext& context, const core::GetFilterRequest& request) {
  return rpc::Call(*ic_, &IntakeStub::GetFilter, context, request);
}

errors::Result<core::Filter> Client::CreateFilter(
    ::grpc::ClientContext& context, const core::CreateFilterRequest& request) {
  return rpc::Call(*ic_, &IntakeStub::CreateFilter, context, request);
}

errors::Result<core::Filter> Client::UpdateFilter(
    ::grpc::ClientContext& context, const core::UpdateFilterRequest& request) {
  return rpc::Call(*ic_, &IntakeStub::UpdateFilter, context, request);
}

errors::Result<::google::protobuf::Empty> Client::DeleteFilter(
    ::grpc::ClientContext& context, const core::DeleteFilterRequest& request) {
  return rpc::Call(*ic_, &IntakeStub::DeleteFilter, context, request);
}

}  // namespace kelto::grpcintake
