#include "rpc/library_log.h"

#include <grpc/support/log.h>

#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/text/strutils/terminal.h"

namespace kelto::rpc {
namespace {

void Log(const gpr_log_func_args* args) {
  std::string_view file = args->file == nullptr ? "" : args->file;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string text =
      strutils::TerminalSafe(args->message == nullptr ? "" : args->message);
  // The library's own position is part of the text: the logger's header
  // names the place of this handler.
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
    case GPR_LOG_SEVERITY_INFO:
      log::Infof("grpc {}:{}: {}", file, args->line, text);
      break;
    case GPR_LOG_SEVERITY_ERROR:
    default:
      log::Errorf("grpc {}:{}: {}", file, args->line, text);
      break;
  }
}

void Handle(gpr_log_func_args* args) {
  // Called inside the library, which has no way to pass an exception on:
  // nothing may leave here, and a line with no memory to format or write
  // it is dropped.
  try {
    Log(args);
  } catch (...) {
  }
}

}  // namespace

void RouteGrpcLogs() { gpr_set_log_function(&Handle); }

}  // namespace kelto::rpc
