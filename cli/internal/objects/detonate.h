// `kelto objects detonate`: asks the frontend's Objects service to run a
// detonation of each given object (or, with --retrieve, for its existing
// detonation) and prints where the report can be seen. It makes one
// request per hash and neither waits for the analysis nor polls.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_DETONATE_H_
#define KELTO_CLI_INTERNAL_OBJECTS_DETONATE_H_

#include <grpcpp/impl/channel_interface.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli {
class Settings;
}

namespace kelto::objects {

std::unique_ptr<cli::framework::Command> NewDetonateCmd(
    cli::Settings& settings);

// Triggers the detonation of each of `hashes` (with `retrieve`, retrieves
// it), at most `parallel` at once and as many as the limits of the process
// leave room for (saying so on `err` when that is fewer), printing a line
// as each hash starts and one with its outcome on `out`; the failures
// joined (JoinErrors). A hash whose call or lines find no memory fails
// alone, with "out of memory", unless nothing of it was done and another
// worker is left to take it up; a line that finds none when it comes is
// printed once every call has ended.
errors::Error DetonateHashes(const cli::CallAuth& auth,
                             grpc::ChannelInterface& channel,
                             const std::vector<std::string>& hashes,
                             bool retrieve, int parallel, std::ostream& out,
                             std::ostream& err);

// The link to the detonation report of `hash` in the platform's web
// application.
std::string DetonationReportLink(const std::string& hash);

// Several errors as one: "1 error occurred:\n\t* %s\n\n" or "%d errors
// occurred:\n\t* %s\n\t* %s...\n\n", in the order given. Every joined error
// stays reachable through errors::Is and errors::As. Success for none.
errors::Error JoinErrors(std::vector<errors::Error> errs);

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_DETONATE_H_
