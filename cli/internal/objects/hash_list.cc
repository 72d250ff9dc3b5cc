/*
 * Joins hashes from the command line and a list file, then adds the credentials and connection
 * needed to work on them. A bad list file is reported before a missing token.
 */
#include "cli/internal/objects/hash_list.h"

#include "cli/internal/files.h"

namespace kelto::objects {

errors::Result<std::vector<std::string>> HashList(
    const std::vector<std::string>& args, const std::string& list_path) {
  std::vector<std::string> hashes = args;
  if (list_path.empty()) return hashes;
  ASSIGN_OR_RETURN(std::vector<std::string> lines,
                   cli::ReadListFile(list_path));
  // Order and duplicates are kept: argument `a` with file lines `b` and `a` gives `a`, `b`, `a`.
  for (std::string& line : lines) hashes.push_back(std::move(line));
  return hashes;
}

errors::Result<HashWork> PrepareHashWork(const cli::Settings& settings,
                                         cli::framework::Command& cmd,
                                         const std::vector<std::string>& args) {
  HashWork work;
  ASSIGN_OR_RETURN(std::string list_path, cmd.GetString("file"));
  ASSIGN_OR_RETURN(work.hashes, HashList(args, list_path));
  ASSIGN_OR_RETURN(work.auth, settings.AuthContext());
  ASSIGN_OR_RETURN(work.channel, settings.PlinthworkConn());
  return work;
}

}  // namespace kelto::objects
