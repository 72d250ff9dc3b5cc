/*
 * Runs an Intake gRPC server inside the test process and, once StoreFilters is called, keeps
 * filters in memory by environment id. The constructor adds the service and starts listening;
 * StoreFilters then installs one handler per filter method, which parses the recorded request,
 * works on `store_` under `store_mu_` and returns a `Reply`. A reply queued with `Script` still
 * goes before these handlers. AddFilter and Filters take the same lock, so a test can seed or read
 * the store while calls are being served.
 */
#include "testing/fakes/fake_intake.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "intake/grpcintake/api/intake.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

namespace core = ::orrindale::api;

namespace {

using IntakeGrpc = ::orrindale::plinthwork::intake::grpc::api::Intake;

class FakeIntakeService final : public FakeService<IntakeGrpc> {
 public:
  using FakeService::FakeService;

  // The last argument is the type a reply must hold: `Filter` for GetFilter, CreateFilter and
  // UpdateFilter, but `Empty` for DeleteFilter. HandleUnary compares descriptors and answers
  // INTERNAL for another type.
  KELTO_FAKE_UNARY(IntakeGrpc, ListFilters, core::ListFiltersRequest,
                   core::ListFiltersResponse)
  KELTO_FAKE_UNARY(IntakeGrpc, GetFilter, core::GetFilterRequest, core::Filter)
  KELTO_FAKE_UNARY(IntakeGrpc, CreateFilter, core::CreateFilterRequest,
                   core::Filter)
  KELTO_FAKE_UNARY(IntakeGrpc, UpdateFilter, core::UpdateFilterRequest,
                   core::Filter)
  KELTO_FAKE_UNARY(IntakeGrpc, DeleteFilter, core::DeleteFilterRequest,
                   ::google::protobuf::Empty)
};

Reply NoEnvironment() {
  return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT,
                      "no environment id given");
}

Reply NotFound(const std::string& name) {
  return Reply::Error(grpc::StatusCode::NOT_FOUND,
                      "no filter named \"" + name + "\"");
}

}  // namespace

// The service is added before `Start`, which registers the services it finds at that moment.
// ADD_FAILURE marks the test as failed but does not leave the constructor, so the object exists
// even when nothing listens.
FakeIntake::FakeIntake() {
  AddService<FakeIntakeService>();
  if (errors::Error err = Start(); !err.ok()) ADD_FAILURE() << err.Message();
}

// The handlers use `store_`, a member that is destroyed before the base destructor runs, so the
// base's own `Stop` would come too late. That second `Stop` then finds no server and returns at
// once.
FakeIntake::~FakeIntake() { Stop(); }

std::string FakeIntake::Path(std::string_view method) {
  return MethodPath(IntakeGrpc::service_full_name(), method);
}

// Does not look for a taken name, unlike the CreateFilter handler. With two filters of one name,
// the handlers find the one added first.
void FakeIntake::AddFilter(const std::string& env_id, const std::string& name,
                           const std::string& expression) {
  core::Filter f;
  f.mutable_env_id()->set_id(env_id);
  f.set_name(name);
  f.set_filter(expression);
  std::lock_guard<std::mutex> lock(store_mu_);
  store_[env_id].push_back(std::move(f));
}

// Returns a copy, so later calls do not change what the caller holds. It looks up with `find`
// because `operator[]` would create an entry for an unknown environment.
std::vector<core::Filter> FakeIntake::Filters(const std::string& env_id) {
  std::lock_guard<std::mutex> lock(store_mu_);
  auto it = store_.find(env_id);
  return it == store_.end() ? std::vector<core::Filter>{} : it->second;
}

void FakeIntake::StoreFilters() {
  // Finds a filter by name in an environment; the store lock must be held.
  auto find = [this](const std::string& env, const std::string& name) {
    // `operator[]` makes an empty list for an unknown environment, so the search gives that list's
    // `end()`, and the handlers can compare with `store_[env].end()` without a separate check.
    std::vector<core::Filter>& list = store_[env];
    return std::find_if(list.begin(), list.end(), [&](const core::Filter& f) {
      return f.name() == name;
    });
  };
  Handle(Path("ListFilters"), [this](const RecordedCall& call) {
    auto req = call.RequestAs<core::ListFiltersRequest>();
    if (req.env_id().id().empty()) return NoEnvironment();
    core::ListFiltersResponse resp;
    // Filters locks `store_mu_` itself, so this handler must not hold it: a `std::mutex` cannot be
    // locked twice by one thread.
    for (const core::Filter& f : Filters(req.env_id().id())) {
      *resp.add_filters() = f;
    }
    return Reply::Ok(resp);
  });
  Handle(Path("GetFilter"), [this, find](const RecordedCall& call) {
    auto req = call.RequestAs<core::GetFilterRequest>();
    if (req.env_id().id().empty()) return NoEnvironment();
    std::lock_guard<std::mutex> lock(store_mu_);
    auto it = find(req.env_id().id(), req.name());
    if (it == store_[req.env_id().id()].end()) return NotFound(req.name());
    return Reply::Ok(*it);
  });
  Handle(Path("CreateFilter"), [this, find](const RecordedCall& call) {
    auto req = call.RequestAs<core::CreateFilterRequest>();
    const std::string& env = req.env_id().id();
    if (env.empty()) return NoEnvironment();
    std::lock_guard<std::mutex> lock(store_mu_);
    // The check and the `push_back` below share one lock, so of two concurrent creates of the same
    // name one succeeds and the other gets ALREADY_EXISTS.
    if (find(env, req.name()) != store_[env].end()) {
      return Reply::Error(grpc::StatusCode::ALREADY_EXISTS,
                          "filter \"" + req.name() + "\" already exists");
    }
    core::Filter f;
    *f.mutable_env_id() = req.env_id();
    f.set_name(req.name());
    f.set_filter(req.filter());
    store_[env].push_back(f);
    return Reply::Ok(f);
  });
  Handle(Path("UpdateFilter"), [this, find](const RecordedCall& call) {
    auto req = call.RequestAs<core::UpdateFilterRequest>();
    const std::string& env = req.env_id().id();
    if (env.empty()) return NoEnvironment();
    std::lock_guard<std::mutex> lock(store_mu_);
    auto it = find(env, req.name());
    if (it == store_[env].end()) return NotFound(req.name());
    // Changes the stored filter in place: it keeps its name and its position in the list, and just
    // the expression is replaced.
    it->set_filter(req.filter());
    return Reply::Ok(*it);
  });
  Handle(Path("DeleteFilter"), [this, find](const RecordedCall& call) {
    auto req = call.RequestAs<core::DeleteFilterRequest>();
    const std::string& env = req.env_id().id();
    if (env.empty()) return NoEnvironment();
    std::lock_guard<std::mutex> lock(store_mu_);
    auto it = find(env, req.name());
    if (it == store_[env].end()) return NotFound(req.name());
    // The iterator is still valid because the lock has been held since the search. Erasing from
    // the vector keeps the creation order of the rest.
    store_[env].erase(it);
    return Reply::Ok(::google::protobuf::Empty());
  });
}

}  // namespace kelto::fakes
