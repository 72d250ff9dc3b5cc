// The fake of the frontend's Organizations service: every method answered
// by the fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_ORGANIZATIONS_H_
#define KELTO_TESTING_FAKES_FAKE_ORGANIZATIONS_H_

#include "plinthwork/frontend/api/organizations.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

// Ties the Organizations methods to the shared script, which is keyed by full method path and not
// by reply type. That matters here because several methods answer with the same
// `::orrindale::api::Organization`: a reply queued for "Organizations/AddDomain" is never given to
// a GetOrganization call, but stays in its queue and is reported as unused at the end of the test.
// Two replies queued for one method go to its first and second call, in the order they were
// scripted.
class FakeOrganizations final
    : public FakeService<
          ::orrindale::plinthwork::frontend::api::Organizations> {
 public:
  using FakeService::FakeService;

  // The package of a type does not follow from the method, so read it off the entry. ListUsers
  // takes a frontend request but answers `::orrindale::api::ListUsersResponse`, while
  // ListOrganizations uses frontend types both ways; UpdateOrganizationDefaultEnvironments even
  // takes its request from `::orrindale::api`. A reply of a type with the same short name from the
  // other package has a different descriptor, so HandleUnary rejects it with INTERNAL and a test
  // failure.
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Organizations, CreateOrganization,
      ::orrindale::plinthwork::frontend::api::CreateOrganizationRequest,
      ::orrindale::api::Organization)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Organizations, GetOrganization,
      ::orrindale::plinthwork::frontend::api::GetOrganizationRequest,
      ::orrindale::api::Organization)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Organizations,
      GetEnvironmentPermissions,
      ::orrindale::plinthwork::frontend::api::GetEnvironmentPermissionsRequest,
      ::orrindale::plinthwork::frontend::api::EnvironmentPermissions)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Organizations, SendMagicLink,
      ::orrindale::plinthwork::frontend::api::SendMagicLinkRequest,
      ::orrindale::plinthwork::frontend::api::SendMagicLinkResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Organizations, ListOrganizations,
      ::orrindale::plinthwork::frontend::api::ListOrganizationsRequest,
      ::orrindale::plinthwork::frontend::api::ListOrganizationsResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Organizations,
                   ListImpersonatableOrganizations,
                   ::orrindale::plinthwork::frontend::api::
                       ListImpersonatableOrganizationsRequest,
                   ::orrindale::plinthwork::frontend::api::
                       ListImpersonatableOrganizationsResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Organizations,
      ListManagedOrganizations,
      ::orrindale::plinthwork::frontend::api::ListManagedOrganizationsRequest,
      ::orrindale::plinthwork::frontend::api::ListManagedOrganizationsResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Organizations,
                   ListUsers,
                   ::orrindale::plinthwork::frontend::api::ListUsersRequest,
                   ::orrindale::api::ListUsersResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Organizations,
                   AddDomain,
                   ::orrindale::plinthwork::frontend::api::AddDomainRequest,
                   ::orrindale::api::Organization)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Organizations,
                   UpdateOrganizationNewUserType,
                   ::orrindale::plinthwork::frontend::api::
                       UpdateOrganizationNewUserTypeRequest,
                   ::orrindale::api::Organization)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Organizations,
      UpdateOrganizationDefaultEnvironments,
      ::orrindale::api::UpdateOrganizationDefaultEnvironmentsRequest,
      ::orrindale::api::Organization)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_ORGANIZATIONS_H_
