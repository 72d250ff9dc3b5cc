// `kelto query assets`: the first page of the environment's assets, newest
// first.
#ifndef KELTO_CLI_INTERNAL_QUERY_ASSETS_H_
#define KELTO_CLI_INTERNAL_QUERY_ASSETS_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::query {

// The "assets [query]" command: prints what one reply holds as a table or, with
// --json, as a JSON array. Failures return unchanged.
std::unique_ptr<framework::Command> NewAssetsCmd(Settings& settings);

}  // namespace kelto::cli::query

#endif  // KELTO_CLI_INTERNAL_QUERY_ASSETS_H_
