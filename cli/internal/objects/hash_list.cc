#include "cli/internal/objects/hash_list.h"

#include <cerrno>
#include <fstream>

#include "base/errors/os_error.h"
#include "base/text/strutils/lines.h"
#include "base/text/strutils/quote.h"

namespace kelto::objects {

errors::Result<std::vector<std::string>> HashList(
    const std::vector<std::string>& args, const std::string& list_path) {
  std::vector<std::string> hashes = args;
  if (list_path.empty()) return hashes;
  std::ifstream list(list_path, std::ios::binary);
  if (!list.is_open()) {
    int errnum = errno;
    return errors::Errorf(
        "os.Open({}): {}", strutils::Quote(list_path),
        errors::W(errors::OsError("open", list_path, errnum)));
  }
  errors::Result<std::vector<std::string>> lines =
      strutils::ReaderToLines(list, true);
  if (!lines.ok()) {
    return errors::Errorf("strutils.ReaderToLines(<file of: {}>): {}",
                          strutils::Quote(list_path), lines.error());
  }
  for (std::string& line : *lines) hashes.push_back(std::move(line));
  return hashes;
}

}  // namespace kelto::objects
