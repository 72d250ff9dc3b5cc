// What the group's listing leaves (getenvs, getorgs, getmatches) share: the
// settings' credentials and a fresh frontend connection to ask with, and
// the one table they print.
#ifndef KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_LISTING_H_
#define KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_LISTING_H_

#include <functional>
#include <ostream>

#include "base/errors/error.h"
#include "cli/internal/output/rows.h"
#include "cli/internal/settings.h"

namespace kelto::cli::plinthwork {

// Asks the frontend for the rows of one listing.
using FetchRows = std::function<errors::Result<output::Rows>(
    const CallAuth& auth, grpc::ChannelInterface& channel)>;

// Writes the rows that `fetch` returns to `out` as a table. Fails, having
// written nothing, with the settings' missing token error, the connection's
// error or the error of `fetch`, unchanged.
errors::Error PrintListing(const Settings& settings, std::ostream& out,
                           const FetchRows& fetch);

}  // namespace kelto::cli::plinthwork

#endif  // KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_LISTING_H_
