// Lexical path operations: cleaning, joining, and telling a plain file name.
//
// They follow lexical rules only, never the file system, like the paths
// users type and the names servers send.
#ifndef KELTO_BASE_FILE_PATH_H_
#define KELTO_BASE_FILE_PATH_H_

#include <string>
#include <string_view>

namespace kelto::file {

// The shortest path equivalent to `path` by lexical rules: repeated "/"
// collapsed, "." elements removed, an element followed by ".." removed with
// it ("/.." stays "/"), no trailing "/". The empty path gives ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined by "/" and cleaned; an empty part is left out,
// and two empty parts give "".
std::string JoinPath(std::string_view dir, std::string_view name);

// Whether `name` names one entry directly inside a directory: not empty,
// not "." or "..", and without "/" or NUL.
bool IsPlainFileName(std::string_view name);

}  // namespace kelto::file

#endif  // KELTO_BASE_FILE_PATH_H_
