/*
 * Hides a path by splitting it at the last slash and renaming its final element with a dot in
 * front.
 */
#include "cli/internal/hiding/hiding.h"

#include <cerrno>
#include <cstdio>

#include "base/errors/os_error.h"

namespace kelto::cli::hiding {

errors::Error HideFile(const std::string& filename) {
  std::string path = filename;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  // Keeps the slash, so "a/b/notes" becomes "a/b/" and "notes"; "/" leaves an empty base and is
  // not renamed.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base[0] == '.') return errors::OK();
  std::string hidden = dir + "." + base;
  if (std::rename(path.c_str(), hidden.c_str()) != 0) {
    return errors::OsError2("rename", path, hidden, errno);
  }
  return errors::OK();
}

}  // namespace kelto::cli::hiding
