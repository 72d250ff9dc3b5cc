// Asking the frontend's Query service about the configured environment: the
// filter that names it, and its YARA rules page by page.
//
// The service still reads the environment from the filter's deprecated
// `environment_id` list, and the filter of some requests from their
// deprecated `filter` field; these functions are the one place that writes
// them. They are inline so that the query, yara and plinthwork commands
// share them without one command group depending on another's library.
#ifndef KELTO_CLI_INTERNAL_ENVIRONMENT_QUERY_H_
#define KELTO_CLI_INTERNAL_ENVIRONMENT_QUERY_H_

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/rule.pb.h"
#include "base/errors/error.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/query.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/paging.h"

namespace kelto::cli {

// A filter for environment `environment_id` alone.
inline ::orrindale::plinthwork::frontend::api::QueryFilter EnvironmentFilter(
    const std::string& environment_id) {
  ::orrindale::plinthwork::frontend::api::QueryFilter filter;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  filter.add_environment_id(environment_id);
#pragma GCC diagnostic pop
  return filter;
}

// Puts `filter` into the deprecated `filter` field of `request` (a request
// of assets or objects) and returns that field, for a paging loop to set
// its token.
template <typename Request>
::orrindale::plinthwork::frontend::api::QueryFilter& SetDeprecatedFilter(
    Request& request,
    ::orrindale::plinthwork::frontend::api::QueryFilter filter) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ::orrindale::plinthwork::frontend::api::QueryFilter& field =
      *request.mutable_filter();
#pragma GCC diagnostic pop
  field = std::move(filter);
  return field;
}

struct RulePage {
  std::vector<::orrindale::api::Rule> rules;
  std::string next_page_token;
};

// Lists every page of the rules of environment `environment_id` in order,
// `page_limit` rules a page at most (0 sends no limit), and hands each page
// to `visit`, which may take its rules. Paging ends as rpc::ForEachPage's
// does: on an empty next page token or one that the listing already sent.
// Stops at the first failing call (its rpc::StatusError unchanged) or visit,
// and returns its error.
inline errors::Error ForEachRulePage(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id, uint32_t page_limit,
    const std::function<errors::Error(RulePage& page)>& visit) {
  namespace fe = ::orrindale::plinthwork::frontend::api;
  return rpc::ForEachPage(
      [&](const std::string& token) -> errors::Result<std::string> {
        fe::QueryYaraRulesRequest request;
        fe::QueryFilter& filter = *request.mutable_filter();
        filter = EnvironmentFilter(environment_id);
        filter.set_page_token(token);
        if (page_limit != 0) filter.set_page_limit(page_limit);
        std::unique_ptr<grpc::ClientContext> context = auth.NewContext();
        ASSIGN_OR_RETURN(
            fe::QueryYaraRulesResponse response,
            rpc::Call(channel, KELTO_RPC_METHOD(fe::Query, QueryYaraRules),
                      *context, request));
        RulePage page;
        page.rules.assign(
            std::make_move_iterator(response.mutable_rules()->begin()),
            std::make_move_iterator(response.mutable_rules()->end()));
        page.next_page_token = std::move(*response.mutable_next_page_token());
        std::string next = page.next_page_token;
        RETURN_IF_ERROR(visit(page));
        return next;
      });
}

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_ENVIRONMENT_QUERY_H_
