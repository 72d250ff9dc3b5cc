// The kelto command-line client.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/protobuf_log.h"
#include "api/register.h"
#include "base/concurrency/thread.h"
#include "base/file/temp_registry.h"
#include "base/memory/heap.h"
#include "base/text/strutils/terminal.h"
#include "cli/internal/auth/auth.h"
#include "cli/internal/config/config.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/objects/objects.h"
#include "cli/internal/onboard/onboard.h"
#include "cli/internal/plinthwork/frontend/plinthwork.h"
#include "cli/internal/query/query.h"
#include "cli/internal/root.h"
#include "cli/internal/settings.h"
#include "cli/internal/tag/tag.h"
#include "cli/internal/yara/yara.h"
#include "lanternix/api/v202112/route_patterns.h"
#include "rpc/library_log.h"

int main(int argc, char** argv) {
  namespace cli = kelto::cli;

  // Before anything opens a file: a closed standard descriptor must not be
  // taken by the first file opened.
  cli::ReserveStandardDescriptors();

  // First of all: every message received reuses the memory of the one
  // before instead of mapping it anew.
  kelto::memory::KeepFreedHeapForReuse();
  // Every thread gets a stack of the program's size, not the system's
  // default, which leaves room under a limit on the address space.
  kelto::concurrency::SetThreadStackSize();

  // An interrupted command leaves none of its temporary files behind.
  kelto::file::RemoveTempFilesOnSignals();

  // Start-up registrations, before anything else runs: every schema file,
  // then the public API's route patterns.
  kelto::api::RouteProtobufLogs();
  kelto::rpc::RouteGrpcLogs();
  if (kelto::errors::Error err = kelto::api::RegisterAllSchemas(); !err.ok()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  kelto::lanternix::InitRoutePatterns();

  cli::SetProgramPath(argc > 0 ? argv[0] : "kelto");
  std::unique_ptr<cli::Settings> settings = cli::Settings::NewSettings();

  // The top-level commands, in this order: auth, config, plinthwork,
  // objects, onboard, query, tags, yara. Each group joins here, at its
  // place, with its own NewCmd(*settings).
  std::vector<std::unique_ptr<kelto::cli::framework::Command>> commands;
  commands.push_back(cli::auth::NewCmd(*settings));
  commands.push_back(cli::config::NewCmd(*settings));
  commands.push_back(cli::plinthwork::NewCmd(*settings));
  commands.push_back(kelto::objects::NewCmd(*settings));
  commands.push_back(cli::onboard::NewCmd(*settings));
  commands.push_back(cli::query::NewCmd(*settings));
  commands.push_back(cli::tag::NewCmd(*settings));
  commands.push_back(cli::yara::NewCmd(*settings));

  std::unique_ptr<kelto::cli::framework::Command> root = cli::New(
      "kelto", "The swiss army knife of Orrindale", std::move(commands));
  // The persistent flags; the configuration file is read once they are
  // parsed, so that --config_file chooses it.
  cli::AttachSettings(*root, *settings);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kelto::errors::Error err = root->Execute(args);
  int status = 0;
  if (!err.ok()) {
    status = 1;
    // A command that printed its own failure gets no second report.
    if (!kelto::cli::framework::IsReported(err)) {
      // Error texts carry servers' words (status messages, rule names).
      std::cout << "Error running kelto: "
                << kelto::strutils::TerminalSafe(err.Message()) << "\n";
    }
  }
  if (kelto::errors::Error lost = cli::FlushStandardStreams(); !lost.ok()) {
    // Straight to the descriptor: the error stream may be the one that
    // failed.
    std::string line = "Error: " + lost.Message() + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    return 1;
  }
  return status;
}
