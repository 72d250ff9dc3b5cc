// The fake of the frontend's Rules service: every method answered by the
// fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_RULES_H_
#define KELTO_TESTING_FAKES_FAKE_RULES_H_

#include "plinthwork/frontend/api/rules.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

// Connects the Rules methods to the scripted replies; no rule is compiled, stored or scanned here.
// Because no state links the methods, a rule returned by CreateRule is unknown to a later GetRule
// unless the test scripts that reply as well. Failures are scripted the same way: `Reply::Error`
// carries a status and no message, and the client sees that code.
class FakeRules final
    : public FakeService<::orrindale::plinthwork::frontend::api::Rules> {
 public:
  using FakeService::FakeService;

  // These are unary methods, so a reply holds at most one message of the last type listed.
  // DeleteRule and BatchDeleteRules answer `Empty`, for which
  // `Reply::Ok(google::protobuf::Empty())` is the matching reply. CreateRule and GetRule share
  // `::orrindale::api::Rule`, yet keep separate queues because the path is the key.
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Rules, CreateRule,
                   ::orrindale::plinthwork::frontend::api::CreateRuleRequest,
                   ::orrindale::api::Rule)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Rules, GetRule,
                   ::orrindale::plinthwork::frontend::api::GetRuleRequest,
                   ::orrindale::api::Rule)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Rules, GetRuleProgress,
      ::orrindale::plinthwork::frontend::api::GetRuleProgressRequest,
      ::orrindale::api::RuleProgress)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Rules, BatchUpdateRuleStatuses,
      ::orrindale::plinthwork::frontend::api::BatchUpdateRuleStatusesRequest,
      ::orrindale::plinthwork::frontend::api::BatchUpdateRuleStatusesResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Rules, DeleteRule,
                   ::orrindale::plinthwork::frontend::api::DeleteRuleRequest,
                   ::google::protobuf::Empty)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Rules, BatchDeleteRules,
      ::orrindale::plinthwork::frontend::api::BatchDeleteRulesRequest,
      ::google::protobuf::Empty)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Rules, CompileRule,
                   ::orrindale::plinthwork::frontend::api::CompileRuleRequest,
                   ::orrindale::plinthwork::frontend::api::CompileRuleResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Rules, OneOffScan,
                   ::orrindale::plinthwork::frontend::api::OneOffScanRequest,
                   ::orrindale::plinthwork::frontend::api::OneOffScanResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Rules, PredictiveScan,
      ::orrindale::plinthwork::frontend::api::PredictiveScanRequest,
      ::orrindale::plinthwork::frontend::api::PredictiveScanResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Rules, Velorun,
                   ::orrindale::plinthwork::frontend::api::VelorunRequest,
                   ::orrindale::plinthwork::frontend::api::VelorunResponse)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_RULES_H_
