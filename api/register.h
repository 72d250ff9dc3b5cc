// Start-up registration of every schema file of the program.
//
// The generated code adds each schema file to the process-wide pool when the
// program is loaded; a file's descriptors are built on first use, after
// those of the files it imports. RegisterAllSchemas builds every schema file
// of the source tree by path at start-up, so that a file whose code was not
// linked, or that does not resolve, stops the program before any command
// runs, and later lookups by name find every type.
#ifndef KELTO_API_REGISTER_H_
#define KELTO_API_REGISTER_H_

#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kelto::api {

// The paths of the project's schema files ("api/identifier.proto", ...),
// every .proto file below the schema roots, sorted. The list is made by the
// build from the source tree, so a new schema file joins it by existing.
const std::vector<std::string_view>& SchemaFilePaths();

// Builds every file of SchemaFilePaths in the generated pool; fails with
// "schema: file %q is not registered" for the first one that is missing.
// Safe to call more than once: later calls find the built files.
errors::Error RegisterAllSchemas();

}  // namespace kelto::api

#endif  // KELTO_API_REGISTER_H_
