// The `query` command group: one query of the frontend's Query service
// against the configured environment, printed as a table or as JSON.
#ifndef KELTO_CLI_INTERNAL_QUERY_QUERY_H_
#define KELTO_CLI_INTERNAL_QUERY_QUERY_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::query {

// The "query" group with assets, files, rules, ips and hostnames, in that
// order. Run bare it prints its usage and succeeds.
std::unique_ptr<framework::Command> NewCmd(Settings& settings);

}  // namespace kelto::cli::query

#endif  // KELTO_CLI_INTERNAL_QUERY_QUERY_H_
