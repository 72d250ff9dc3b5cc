// The fake of the frontend's User service: every method answered by the
// fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_USER_H_
#define KELTO_TESTING_FAKES_FAKE_USER_H_

#include "plinthwork/frontend/api/user.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

class FakeUser final
    : public FakeService<::orrindale::plinthwork::frontend::api::User> {
 public:
  using FakeService::FakeService;

  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::User, GetUserData,
                   ::google::protobuf::Empty,
                   ::orrindale::plinthwork::frontend::api::UserData)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::User, GetUserSettings,
      ::orrindale::plinthwork::frontend::api::GetUserSettingsRequest,
      ::orrindale::api::UserSettings)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::User, UpdateUserSettings,
      ::orrindale::plinthwork::frontend::api::UpdateUserSettingsRequest,
      ::orrindale::api::UserSettings)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_USER_H_
