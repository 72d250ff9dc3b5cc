// The fake intake server's gRPC side: a started `FakeServer` with the
// Intake service, whose filter methods answer from the script or from an
// in-memory filter store.
//
//   FakeIntake intake;
//   intake.StoreFilters();   // ListFilters/CreateFilter/DeleteFilter ...
//   ... run `kelto objects filter create ...` against intake.address() ...
//   EXPECT_EQ(intake.Filters("env-1").size(), 1);
//
// AddObject (a two-way stream) is not faked and answers UNIMPLEMENTED.
#ifndef KELTO_TESTING_FAKES_FAKE_INTAKE_H_
#define KELTO_TESTING_FAKES_FAKE_INTAKE_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/intake.pb.h"
#include "testing/fakes/fake_server.h"

namespace kelto::fakes {

class FakeIntake : public FakeServer {
 public:
  // Adds the service and starts listening; a failure to start fails the
  // test and leaves `address()` empty.
  FakeIntake();
  // Stops the server before the store goes away.
  ~FakeIntake() override;

  // The full path of an Intake method, as Path("ListFilters") is
  // "/orrindale.plinthwork.intake.grpc.api.Intake/ListFilters".
  static std::string Path(std::string_view method);

  // Answers the filter methods that find no scripted reply from a store of
  // filters per environment id: ListFilters lists them in creation order,
  // CreateFilter adds one (ALREADY_EXISTS for a taken name), GetFilter,
  // UpdateFilter and DeleteFilter find one by name (NOT_FOUND otherwise).
  // A request without an environment id is INVALID_ARGUMENT.
  void StoreFilters();
  // Puts a filter into the store.
  void AddFilter(const std::string& env_id, const std::string& name,
                 const std::string& expression);
  // The stored filters of an environment, in creation order.
  std::vector<::orrindale::api::Filter> Filters(const std::string& env_id);

 private:
  std::mutex store_mu_;
  std::map<std::string, std::vector<::orrindale::api::Filter>> store_;
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_INTAKE_H_
