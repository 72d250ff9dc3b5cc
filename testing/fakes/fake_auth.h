// The fake of the frontend's Auth service: every method answered by the
// fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_AUTH_H_
#define KELTO_TESTING_FAKES_FAKE_AUTH_H_

#include "plinthwork/frontend/api/auth.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

// Ties the generated Auth service to the script-driven base: `FakeService` is instantiated with
// the service's type, and each macro line gives one unary method its name, request type and
// response type. The inherited constructors let the class be built just as its base is, so it adds
// no constructor or state of its own. The messages come from two schema namespaces, the frontend's
// and the shared `::orrindale::api`, and one method can mix them: `ListAuthTokens` takes a shared
// request and returns a frontend response.
class FakeAuth final
    : public FakeService<::orrindale::plinthwork::frontend::api::Auth> {
 public:
  using FakeService::FakeService;

  // The type pair has to be the one the schema gives the method; this one and
  // `GenerateForwarderAuthToken` take different requests but both answer with the shared
  // `AuthToken`.
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Auth, GenerateAuthToken,
      ::orrindale::plinthwork::frontend::api::GenerateAuthTokenRequest,
      ::orrindale::api::AuthToken)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Auth, GenerateForwarderAuthToken,
      ::orrindale::plinthwork::frontend::api::GenerateForwarderAuthTokenRequest,
      ::orrindale::api::AuthToken)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Auth, GetUsers,
                   ::orrindale::plinthwork::frontend::api::GetUsersRequest,
                   ::orrindale::api::Users)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Auth, GenerateMaintenanceToken,
      ::orrindale::plinthwork::frontend::api::GenerateMaintenanceTokenRequest,
      ::orrindale::plinthwork::frontend::api::GenerateMaintenanceTokenResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Auth, ListAuthTokens,
      ::orrindale::api::ListAuthTokensRequest,
      ::orrindale::plinthwork::frontend::api::ListAuthTokensResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Auth,
                   RevokeAuthTokens, ::orrindale::api::RevokeAuthTokensRequest,
                   ::orrindale::api::RevokeAuthTokensResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Auth, ModifyUserRole,
      ::orrindale::plinthwork::frontend::api::ModifyUserRoleRequest,
      ::google::protobuf::Empty)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_AUTH_H_
