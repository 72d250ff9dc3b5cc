// The fake frontend API server: a started `FakeServer` with the fakes of the
// frontend services that the commands call.
//
// To fake another frontend service, write its `fake_<name>.h` like
// fake_tags.h and add it to the constructor in fake_frontend.cc.
#ifndef KELTO_TESTING_FAKES_FAKE_FRONTEND_H_
#define KELTO_TESTING_FAKES_FAKE_FRONTEND_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fakes/fake_server.h"

namespace kelto::fakes {

class FakeFrontend : public FakeServer {
 public:
  // Adds the services and starts listening, with the server's channel
  // arguments `args`; a failure to start fails the test and leaves
  // `address()` empty.
  explicit FakeFrontend(
      const std::vector<std::pair<std::string, int>>& args = {});

  // The full path of a frontend method named "<Service>/<Method>", as
  // Path("Tags/CreateTag") is
  // "/orrindale.plinthwork.frontend.api.Tags/CreateTag".
  static std::string Path(std::string_view service_and_method);
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_FRONTEND_H_
