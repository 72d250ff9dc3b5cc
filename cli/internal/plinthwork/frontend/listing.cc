/*
 * Runs the shared steps of a listing in a fixed order (credentials, connection, rows, table) and
 * stops at the first that fails.
 */
#include "cli/internal/plinthwork/frontend/listing.h"

#include <memory>

#include "cli/internal/output/table.h"

namespace kelto::cli::plinthwork {

errors::Error PrintListing(const Settings& settings, std::ostream& out,
                           const FetchRows& fetch) {
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());
  ASSIGN_OR_RETURN(output::Rows rows, fetch(auth, *channel));
  // Printing starts once the rows are complete, so no partial table appears.
  output::PrintTable(out, rows);
  out.flush();
  return errors::OK();
}

}  // namespace kelto::cli::plinthwork
