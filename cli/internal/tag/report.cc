/*
 * Prints an error through TerminalSafe, since its message can carry server text, and only then
 * moves it into Reported.
 */
#include "cli/internal/tag/report.h"

#include "base/text/strutils/terminal.h"

namespace kelto::cli::tag {

errors::Error ReportFailure(framework::Command& cmd, errors::Error err) {
  if (err.ok()) return err;
  cmd.Err() << "Error: " << strutils::TerminalSafe(err.Message()) << "\n";
  cmd.Err().flush();
  return framework::Reported(std::move(err));
}

}  // namespace kelto::cli::tag
