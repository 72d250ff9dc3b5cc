#include "cli/internal/tag/report.h"

namespace kelto::cli::tag {

errors::Error ReportFailure(framework::Command& cmd, errors::Error err) {
  if (err.ok()) return err;
  cmd.Err() << "Error: " << err.Message() << "\n";
  cmd.Err().flush();
  return framework::Reported(std::move(err));
}

}  // namespace kelto::cli::tag
