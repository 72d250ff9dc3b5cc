// Listing the YARA rules of an environment page by page.
//
// Every listing of the yara commands pages as rpc::ForEachPage does: it
// ends on an empty next page token or on one that the listing already sent.
#ifndef KELTO_CLI_INTERNAL_YARA_RULE_PAGES_H_
#define KELTO_CLI_INTERNAL_YARA_RULE_PAGES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/rule.pb.h"
#include "base/errors/error.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/query.grpc.pb.h"

namespace kelto::cli::yara {

struct RulePage {
  std::vector<::orrindale::api::Rule> rules;
  std::string next_page_token;
};

// One QueryYaraRules call for environment `environment_id` at `page_token`,
// with `page_limit` rules at most (0 sends no limit). Fails with the call's
// error unchanged (an rpc::StatusError).
errors::Result<RulePage> ListRules(const CallAuth& auth,
                                   grpc::ChannelInterface& channel,
                                   const std::string& environment_id,
                                   const std::string& page_token,
                                   uint32_t page_limit = 0);

// Lists every page of the environment's rules in order and hands each to
// `visit`. Stops at the first failing call or visit and returns its error.
errors::Error ForEachRulePage(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id, uint32_t page_limit,
    const std::function<errors::Error(const RulePage& page)>& visit);

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_RULE_PAGES_H_
