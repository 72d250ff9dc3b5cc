#include "testing/fakes/fake_frontend.h"

#include <gtest/gtest.h>

#include "testing/fakes/fake_objects.h"
#include "testing/fakes/fake_query.h"
#include "testing/fakes/fake_rules.h"
#include "testing/fakes/fake_tags.h"

namespace kelto::fakes {

FakeFrontend::FakeFrontend() {
  AddService<FakeObjects>();
  AddService<FakeQuery>();
  AddService<FakeRules>();
  AddService<FakeTags>();
  if (errors::Error err = Start(); !err.ok()) ADD_FAILURE() << err.Message();
}

std::string FakeFrontend::Path(std::string_view service_and_method) {
  return "/orrindale.plinthwork.frontend.api." +
         std::string(service_and_method);
}

}  // namespace kelto::fakes
