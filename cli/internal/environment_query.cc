/*
 * Builds the filter that limits a query to one environment and runs the paged listing of its YARA
 * rules. For each page, rpc::ForEachPage passes a token to the lambda, which sends a request,
 * hands the rules to the visitor and returns the token of the next page.
 */
#include "cli/internal/environment_query.h"

#include <iterator>
#include <memory>

#include "plinthwork/frontend/api/query.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/paging.h"

namespace kelto::cli {

namespace fe = ::orrindale::plinthwork::frontend::api;

fe::QueryFilter EnvironmentFilter(const std::string& environment_id) {
  fe::QueryFilter filter;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  filter.add_environment_id(environment_id);
#pragma GCC diagnostic pop
  return filter;
}

errors::Error ForEachRulePage(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id, uint32_t page_limit,
    const std::function<errors::Error(RulePage& page)>& visit) {
  return rpc::ForEachPage(
      [&](const std::string& token) -> errors::Result<std::string> {
        fe::QueryYaraRulesRequest request;
        fe::QueryFilter& filter = *request.mutable_filter();
        filter = EnvironmentFilter(environment_id);
        // Set after the assignment above, which replaces the whole filter and would wipe a token
        // or limit set earlier.
        filter.set_page_token(token);
        if (page_limit != 0) filter.set_page_limit(page_limit);
        std::unique_ptr<rpc::CallContext> context = auth.NewContext();
        ASSIGN_OR_RETURN(
            fe::QueryYaraRulesResponse response,
            rpc::Call(channel, KELTO_RPC_METHOD(fe::Query, QueryYaraRules),
                      *context, request));
        RulePage page;
        // The response is local to this page, so its rules can be moved out instead of copied.
        page.rules.assign(
            std::make_move_iterator(response.mutable_rules()->begin()),
            std::make_move_iterator(response.mutable_rules()->end()));
        page.next_page_token = std::move(*response.mutable_next_page_token());
        // Copied before the visit, since the visitor gets a mutable page and may move the token
        // away or change it.
        std::string next = page.next_page_token;
        RETURN_IF_ERROR(visit(page));
        return next;
      });
}

}  // namespace kelto::cli
