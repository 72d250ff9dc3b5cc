#include "cli/internal/yara/rule_pages.h"

#include "rpc/call.h"
#include "rpc/paging.h"

namespace kelto::cli::yara {

namespace fe = ::orrindale::plinthwork::frontend::api;

errors::Result<RulePage> ListRules(const CallAuth& auth,
                                   grpc::ChannelInterface& channel,
                                   const std::string& environment_id,
                                   const std::string& page_token,
                                   uint32_t page_limit) {
  fe::QueryYaraRulesRequest request;
  fe::QueryFilter* filter = request.mutable_filter();
  // The service still reads the environment from its deprecated text field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  filter->add_environment_id(environment_id);
#pragma GCC diagnostic pop
  filter->set_page_token(page_token);
  if (page_limit != 0) filter->set_page_limit(page_limit);

  std::unique_ptr<grpc::ClientContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::QueryYaraRulesResponse response,
      rpc::Call(channel, KELTO_RPC_METHOD(fe::Query, QueryYaraRules), *context,
                request));
  RulePage page;
  page.rules.assign(std::make_move_iterator(response.mutable_rules()->begin()),
                    std::make_move_iterator(response.mutable_rules()->end()));
  page.next_page_token = std::move(*response.mutable_next_page_token());
  return page;
}

errors::Error ForEachRulePage(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id, uint32_t page_limit,
    const std::function<errors::Error(const RulePage& page)>& visit) {
  return rpc::ForEachPage(
      [&](const std::string& token) -> errors::Result<std::string> {
        ASSIGN_OR_RETURN(RulePage page, ListRules(auth, channel, environment_id,
                                                  token, page_limit));
        RETURN_IF_ERROR(visit(page));
        return std::move(page.next_page_token);
      });
}

}  // namespace kelto::cli::yara
