// The fake of the frontend's Environments service: every method answered
// by the fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_ENVIRONMENTS_H_
#define KELTO_TESTING_FAKES_FAKE_ENVIRONMENTS_H_

#include "plinthwork/frontend/api/environments.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

// Binds the generated Environments service to the script-driven base, one macro line for each
// unary method, with construction left to the inherited constructors. The request and response
// types follow the schema method by method and not by one pattern: `CreateEnvironment` uses shared
// `::orrindale::api` messages both ways, `GetEnvironments` takes a frontend request but returns a
// shared message, and `ListEnvironments` uses frontend messages both ways. Granting and revoking
// access return protobuf's `Empty`, so a successful reply to them carries no data.
class FakeEnvironments final
    : public FakeService<::orrindale::plinthwork::frontend::api::Environments> {
 public:
  using FakeService::FakeService;

  // Creating answers with a single `Environment`, while `GetEnvironments` below answers with the
  // plural `Environments` message, a different type.
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Environments,
                   CreateEnvironment,
                   ::orrindale::api::CreateEnvironmentRequest,
                   ::orrindale::api::Environment)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Environments, GetEnvironments,
      ::orrindale::plinthwork::frontend::api::GetEnvironmentsRequest,
      ::orrindale::api::Environments)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Environments, ListEnvironments,
      ::orrindale::plinthwork::frontend::api::ListEnvironmentsRequest,
      ::orrindale::plinthwork::frontend::api::ListEnvironmentsResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Environments,
                   GrantOrganizationsAccessToEnvironment,
                   ::orrindale::plinthwork::frontend::api::
                       GrantOrganizationsAccessToEnvironmentRequest,
                   ::google::protobuf::Empty)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Environments,
                   RevokeOrganizationsAccessToEnvironment,
                   ::orrindale::plinthwork::frontend::api::
                       RevokeOrganizationsAccessToEnvironmentRequest,
                   ::google::protobuf::Empty)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_ENVIRONMENTS_H_
