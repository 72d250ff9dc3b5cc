// `kelto query hostnames`: the first page of the environment's host names.
#ifndef KELTO_CLI_INTERNAL_QUERY_HOSTNAMES_H_
#define KELTO_CLI_INTERNAL_QUERY_HOSTNAMES_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::query {

// The "hostnames [query]" command: prints what one reply holds as a table or,
// with
// --json, as a JSON array. Failures return unchanged.
std::unique_ptr<framework::Command> NewHostnamesCmd(Settings& settings);

}  // namespace kelto::cli::query

#endif  // KELTO_CLI_INTERNAL_QUERY_HOSTNAMES_H_
