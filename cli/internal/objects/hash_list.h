// The list of hashes that the download and detonate commands work on: the
// positional arguments, then the lines of the `--file` list; and what the
// two commands prepare before they fan out over it.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_HASH_LIST_H_
#define KELTO_CLI_INTERNAL_OBJECTS_HASH_LIST_H_

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::objects {

// `args` followed by the non-empty lines of the file at `list_path` (none
// when it is empty), read whole. Fails with "os.Open(%q): %w" or
// "strutils.ReaderToLines(<file of: %q>): %v".
errors::Result<std::vector<std::string>> HashList(
    const std::vector<std::string>& args, const std::string& list_path);

// What a command over a list of hashes works with: the hashes, the call
// authentication and the frontend connection.
struct HashWork {
  std::vector<std::string> hashes;
  cli::CallAuth auth;
  std::shared_ptr<grpc::Channel> channel;
};

// The hash list of `cmd` (its `--file` flag) and `args`, then the
// authentication context and the frontend connection of `settings`, in
// that order; fails with the first of their errors, unchanged.
errors::Result<HashWork> PrepareHashWork(const cli::Settings& settings,
                                         cli::framework::Command& cmd,
                                         const std::vector<std::string>& args);

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_HASH_LIST_H_
