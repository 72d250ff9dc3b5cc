// `kelto yara list`: the environment's rules as a table or as JSON.
#ifndef KELTO_CLI_INTERNAL_YARA_LIST_H_
#define KELTO_CLI_INTERNAL_YARA_LIST_H_

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/output/rows.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/query.grpc.pb.h"

namespace kelto::cli::yara {

// The "list" command.
std::unique_ptr<framework::Command> NewListCmd(Settings& settings);

// Every rule of the environment as a row of RuleName ("Rule Name"),
// Version ("Current Version") and IsActive ("Is Active"), in the order
// received. Fails with the first failing page's error.
errors::Result<output::Rows> FetchAllRuleRows(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id);

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_LIST_H_
