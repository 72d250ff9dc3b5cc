// Asking the frontend's Query service about the configured environment: the
// filter that names it, and its YARA rules page by page.
//
// The service still reads the environment from the filter's deprecated
// `environment_id` list, and the filter of some requests from their
// deprecated `filter` field; these functions are the one place that writes
// them. They live below the command groups so that the query, yara and
// plinthwork commands share them without one group depending on another.
#ifndef KELTO_CLI_INTERNAL_ENVIRONMENT_QUERY_H_
#define KELTO_CLI_INTERNAL_ENVIRONMENT_QUERY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/rule.pb.h"
#include "base/errors/error.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/query.pb.h"

namespace kelto::cli {

// A filter for environment `environment_id` alone.
::orrindale::plinthwork::frontend::api::QueryFilter EnvironmentFilter(
    const std::string& environment_id);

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
errors::Error ForEachRulePage(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id, uint32_t page_limit,
    const std::function<errors::Error(RulePage& page)>& visit);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_ENVIRONMENT_QUERY_H_
