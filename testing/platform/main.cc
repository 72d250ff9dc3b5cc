// The local test platform: fake platform servers on 127.0.0.1 for the demo
// and for trying kelto by hand.
//
// It starts the fake HTTP intake server and the fake gRPC intake server
// (intake filters kept in memory), prints one "name=value" line per address
// on standard output, and serves until standard input closes or it is
// signalled. The input line "uploads" lists what the HTTP side received.
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/environment.pb.h"
#include "api/rule.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "plinthwork/frontend/api/rules.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/fakes/fake_intake.h"
#include "testing/httpfake/intake_server.h"

namespace {

namespace api = ::orrindale::api;
namespace fe = ::orrindale::plinthwork::frontend::api;
using kelto::fakes::FakeFrontend;
using kelto::fakes::RecordedCall;
using kelto::fakes::Reply;

// The name of the rule in a rule text: the word after "rule".
std::string RuleName(const std::string& text) {
  size_t pos = text.find("rule ");
  if (pos == std::string::npos) return "";
  pos += 5;
  size_t end = pos;
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) ||
          text[end] == '_')) {
    ++end;
  }
  return text.substr(pos, end - pos);
}

// Rules created through the fake frontend, listed back by QueryYaraRules;
// one environment, "demo-env".
void ServeRules(FakeFrontend& frontend) {
  auto mu = std::make_shared<std::mutex>();
  auto rules = std::make_shared<std::vector<api::Rule>>();
  frontend.Handle(
      FakeFrontend::Path("Rules/CreateRule"),
      [mu, rules](const RecordedCall& call) {
        auto req = call.RequestAs<fe::CreateRuleRequest>();
        std::lock_guard<std::mutex> lock(*mu);
        api::Rule rule;
        rule.mutable_rule_id()->mutable_environment_id()->set_id("demo-env");
        rule.mutable_rule_id()->set_name(RuleName(req.rule_definition()));
        rule.mutable_rule_id()->set_version(req.replace_version() + 1);
        rule.set_status(api::STATUS_ACTIVE);
        rule.set_definition(req.rule_definition());
        rule.mutable_update_time()->set_seconds(
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
        rules->push_back(rule);
        return Reply::Ok(rule);
      });
  frontend.Handle(FakeFrontend::Path("Query/QueryYaraRules"),
                  [mu, rules](const RecordedCall&) {
                    std::lock_guard<std::mutex> lock(*mu);
                    fe::QueryYaraRulesResponse resp;
                    for (const api::Rule& r : *rules) *resp.add_rules() = r;
                    return Reply::Ok(resp);
                  });
  frontend.Handle(FakeFrontend::Path("Environments/GetEnvironments"),
                  [](const RecordedCall&) {
                    api::Environments envs;
                    api::Environment* env = envs.add_environments();
                    env->mutable_id()->set_id("demo-env");
                    env->set_name("Demo environment");
                    return Reply::Ok(envs);
                  });
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  kelto::testutil::FakeIntakeServer intake;
  if (!intake.Start()) {
    std::fprintf(stderr, "fake platform: cannot start the intake server\n");
    return 1;
  }
  kelto::fakes::FakeIntake grpc_intake;
  grpc_intake.StoreFilters();
  if (grpc_intake.address().empty()) {
    std::fprintf(stderr,
                 "fake platform: cannot start the gRPC intake server\n");
    return 1;
  }
  FakeFrontend frontend;
  if (frontend.address().empty()) {
    std::fprintf(stderr, "fake platform: cannot start the frontend server\n");
    return 1;
  }
  ServeRules(frontend);
  std::cout << "plinthwork_frontend_address=" << frontend.address() << "\n"
            << "intake_server_address=" << intake.BaseURL() << "\n"
            << "grpc_intake_server_address=" << grpc_intake.address()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "uploads") {
      for (const auto& up : intake.Uploads()) {
        std::cout << up.file_name << " " << up.size << " " << up.sha256
                  << std::endl;
      }
    }
  }
  return 0;
}
