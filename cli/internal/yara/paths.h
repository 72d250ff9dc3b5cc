// Path texts as the yara commands show and compare them.
//
// The upload walk names each entry by its argument joined with the entry
// names, and recognises the argument itself by its cleaned form; download
// names each rule file by the target directory joined with the file name.
// Both follow the lexical rules below, never the file system.
#ifndef KELTO_CLI_INTERNAL_YARA_PATHS_H_
#define KELTO_CLI_INTERNAL_YARA_PATHS_H_

#include <string>
#include <string_view>

namespace kelto::cli::yara {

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

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_PATHS_H_
