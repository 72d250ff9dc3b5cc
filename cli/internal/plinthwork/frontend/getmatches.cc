/*
 * Lists each rule of an environment with the objects that match it. GetMatches first reads all
 * rule pages, then runs a paged object query per rule and gathers both in a map keyed by rule
 * name. MatchRows turns that map into rows, which therefore come out in name order. An error from
 * either kind of page ends the run, so no partial table is built.
 */
#include "cli/internal/plinthwork/frontend/getmatches.h"

#include <fmt/format.h>

#include <iostream>
#include <iterator>

#include "cli/internal/environment_query.h"
#include "cli/internal/output/rows.h"
#include "cli/internal/plinthwork/frontend/listing.h"
#include "rpc/call.h"
#include "rpc/paging.h"

namespace kelto::cli::plinthwork {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

constexpr uint32_t kObjectPageLimit = 1000;

errors::Error AppendMatches(const CallAuth& auth,
                            const std::string& environment_id,
                            const std::string& rule_name,
                            grpc::ChannelInterface& channel,
                            std::vector<orrindale::api::Object>& objects) {
  fe::QueryObjectsRequest request;
  fe::QueryFilter filter = EnvironmentFilter(environment_id);
  filter.set_query(fmt::format("rule.name == r\"{}\"", rule_name));
  filter.set_page_limit(kObjectPageLimit);
  // The page token is set through this reference, as filter itself has been moved from; request is
  // reused for all pages and only the token changes.
  fe::QueryFilter& sent_filter =
      SetDeprecatedFilter(request, std::move(filter));
  request.set_query_source(orrindale::api::INTERNAL);
  return rpc::ForEachPage(
      [&](const std::string& token) -> errors::Result<std::string> {
        sent_filter.set_page_token(token);
        // Contexts are made anew for each page's call and not reused.
        std::unique_ptr<rpc::CallContext> context = auth.NewContext();
        ASSIGN_OR_RETURN(
            fe::QueryObjectsResponse reply,
            rpc::Call(channel, KELTO_RPC_METHOD(fe::Query, QueryObjects),
                      *context, request));
        // Objects are moved out of the reply and added after those already there, so pages add up
        // in one list.
        for (orrindale::api::Object& object : *reply.mutable_objects()) {
          objects.push_back(std::move(object));
        }
        return std::move(*reply.mutable_next_page_token());
      });
}

output::Rows MatchRows(const std::map<std::string, NameRuleTuple>& matches) {
  output::Rows rows;
  rows.fields = {{"RuleName", "Rule Name"},
                 {"Version", "Current Version"},
                 {"IsActive", "Is Active"},
                 {"NumMatches", "Num Matches"},
                 {"Matches", "SHA256"}};
  for (const auto& [name, tuple] : matches) {
    std::string digests;
    for (size_t i = 0; i < tuple.objects.size(); ++i) {
      // Digests are split by line feeds, which the table shows as one line each. Two of 64
      // characters make 129 bytes, over the cell limit, but Reflow leaves text with inner line
      // feeds alone. A rule without matches gets an empty text.
      if (i > 0) digests += "\n";
      digests += tuple.objects[i].sha256();
    }
    rows.rows.push_back(
        {name, static_cast<int64_t>(tuple.rule.rule_id().version()),
         tuple.rule.status() == orrindale::api::STATUS_ACTIVE,
         static_cast<int64_t>(tuple.objects.size()), std::move(digests)});
  }
  return rows;
}

}  // namespace

errors::Result<std::map<std::string, NameRuleTuple>> GetMatches(
    const CallAuth& auth, const std::string& environment_id,
    grpc::ChannelInterface& channel) {
  std::vector<orrindale::api::Rule> rules;
  RETURN_IF_ERROR(ForEachRulePage(auth, channel, environment_id,
                                  /*page_limit=*/0, [&rules](RulePage& page) {
                                    std::move(page.rules.begin(),
                                              page.rules.end(),
                                              std::back_inserter(rules));
                                    return errors::OK();
                                  }));
  std::map<std::string, NameRuleTuple> matches;
  for (orrindale::api::Rule& rule : rules) {
    // Copied, not referenced: the rule may be moved from below, and the name is still needed for
    // the query.
    const std::string name = rule.rule_id().name();
    // A second rule of the same name keeps the first rule's row and adds
    // its query's objects to it.
    auto [it, added] = matches.try_emplace(name);
    if (added) it->second.rule = std::move(rule);
    RETURN_IF_ERROR(
        AppendMatches(auth, environment_id, name, channel, it->second.objects));
  }
  return matches;
}

errors::Error GetMatchesCommand(const Settings& settings, std::ostream& out) {
  // Without an environment id the command ends here, before PrintListing is called.
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  // The lambda refers to a local, so it must not be run after this function returns.
  return PrintListing(
      settings, out,
      [&environment_id](const CallAuth& auth, grpc::ChannelInterface& channel)
          -> errors::Result<output::Rows> {
        using Matches = std::map<std::string, NameRuleTuple>;
        // The alias is needed because the comma in the map's type would split the macro's
        // arguments.
        ASSIGN_OR_RETURN(Matches matches,
                         GetMatches(auth, environment_id, channel));
        return MatchRows(matches);
      });
}

std::unique_ptr<Command> NewGetMatchesCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "getmatches",
      "Prints a table of each rule (in the HEAD state) and the objects they "
      "match");
  cmd->set_run([&settings](Command&, const std::vector<std::string>&) {
    return GetMatchesCommand(settings, std::cout);
  });
  return cmd;
}

}  // namespace kelto::cli::plinthwork
