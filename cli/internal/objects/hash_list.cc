#include "cli/internal/objects/hash_list.h"

#include "cli/internal/files.h"

namespace kelto::objects {

errors::Result<std::vector<std::string>> HashList(
    const std::vector<std::string>& args, const std::string& list_path) {
  std::vector<std::string> hashes = args;
  if (list_path.empty()) return hashes;
  ASSIGN_OR_RETURN(std::vector<std::string> lines,
                   cli::ReadListFile(list_path));
  for (std::string& line : lines) hashes.push_back(std::move(line));
  return hashes;
}

}  // namespace kelto::objects
