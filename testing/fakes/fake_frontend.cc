/*
 * Assembles one fake server from the separate service fakes and starts it with the caller's
 * arguments, all within the constructor.
 */
#include "testing/fakes/fake_frontend.h"

#include <gtest/gtest.h>

#include "testing/fakes/fake_assets.h"
#include "testing/fakes/fake_auth.h"
#include "testing/fakes/fake_environments.h"
#include "testing/fakes/fake_objects.h"
#include "testing/fakes/fake_organizations.h"
#include "testing/fakes/fake_query.h"
#include "testing/fakes/fake_rules.h"
#include "testing/fakes/fake_tags.h"
#include "testing/fakes/fake_user.h"

namespace kelto::fakes {

FakeFrontend::FakeFrontend(
    const std::vector<std::pair<std::string, int>>& args) {
  AddService<FakeObjects>();
  AddService<FakeQuery>();
  AddService<FakeRules>();
  AddService<FakeTags>();
  AddService<FakeAuth>();
  AddService<FakeUser>();
  AddService<FakeEnvironments>();
  AddService<FakeOrganizations>();
  // The public API's Assets service is served on the frontend address too.
  AddService<FakeAssets>();
  // A constructor has no error to return, so a failed start is recorded as a non-fatal test
  // failure and construction still completes.
  if (errors::Error err = Start(args); !err.ok()) {
    ADD_FAILURE() << err.Message();
  }
}

// "Auth/GetUsers" gives "/orrindale.plinthwork.frontend.api.Auth/GetUsers"; the prefix is fixed,
// so it does not suit Assets, which belongs to another package.
std::string FakeFrontend::Path(std::string_view service_and_method) {
  return "/orrindale.plinthwork.frontend.api." +
         std::string(service_and_method);
}

}  // namespace kelto::fakes
