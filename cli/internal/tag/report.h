// How the tag commands end when they fail.
#ifndef KELTO_CLI_INTERNAL_TAG_REPORT_H_
#define KELTO_CLI_INTERNAL_TAG_REPORT_H_

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"

namespace kelto::cli::tag {

// The tag commands report their own failure: "Error: <err>" on the error
// stream of `cmd`, without the usage. The returned error, marked as reported,
// still makes the program exit with status 1 so that scripts see the
// failure. Success passes through.
errors::Error ReportFailure(framework::Command& cmd, errors::Error err);

}  // namespace kelto::cli::tag

#endif  // KELTO_CLI_INTERNAL_TAG_REPORT_H_
