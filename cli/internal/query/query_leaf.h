// What the five query leaves share: the command shape (one optional query
// text, the --json flag), the client and filter for the environment, and
// printing the rows.
#ifndef KELTO_CLI_INTERNAL_QUERY_QUERY_LEAF_H_
#define KELTO_CLI_INTERNAL_QUERY_QUERY_LEAF_H_

#include <google/protobuf/timestamp.pb.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/output/rows.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/query.grpc.pb.h"

namespace kelto::cli::query {

// The work of one leaf.
using LeafFunc =
    std::function<errors::Error(Settings& settings, framework::Command& cmd,
                                const std::vector<std::string>& args)>;

// A leaf command: `use` and `short_help`, zero or one argument, the local
// flag --json, and `run` as its work.
std::unique_ptr<framework::Command> NewLeafCmd(std::string use,
                                               std::string short_help,
                                               Settings& settings,
                                               LeafFunc run);

// The --json flag of `cmd`; false when it cannot be read.
bool WantJSON(const framework::Command& cmd);

// A fresh frontend connection for the Query service and the filter for the
// configured environment (EnvironmentFilter) and the optional query text.
struct PreparedQuery {
  std::shared_ptr<grpc::Channel> channel;
  ::orrindale::plinthwork::frontend::api::QueryFilter filter;
};
// Fails with the settings' missing environment error or the connection's
// error, unchanged.
errors::Result<PreparedQuery> PrepareQueryFilter(
    const Settings& settings, const std::vector<std::string>& args);

// `ts` as a point in time; an absent timestamp is the Unix epoch.
output::Time TimeOf(const google::protobuf::Timestamp& ts);

// Writes `rows` to `out`: a table, or with `json` one compact JSON array
// without a line end. Fails, having written nothing, when a time cannot be
// written as JSON.
errors::Error PrintRows(std::ostream& out, const output::Rows& rows, bool json);

}  // namespace kelto::cli::query

#endif  // KELTO_CLI_INTERNAL_QUERY_QUERY_LEAF_H_
