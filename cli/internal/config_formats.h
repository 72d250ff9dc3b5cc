// Reading and writing configuration files in the supported types: json,
// toml, yaml/yml, properties/props/prop, hcl/tfvars, dotenv/env and ini.
//
// Readers give one mapping whose keys are lower case (keys of a file are
// matched without regard to case) and whose values keep the types the
// format gives them (see config_value.h). Writers take a flat mapping and
// write its keys sorted by name.
//
// A reader's error says where (the line, and the key when there is one)
// and what went wrong, but never quotes a value: the file may hold the auth
// token, and the error is shown at the start of every command.
#ifndef KELTO_CLI_INTERNAL_CONFIG_FORMATS_H_
#define KELTO_CLI_INTERNAL_CONFIG_FORMATS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/config_value.h"

namespace kelto::cli {

// The supported types, in the order in which the configuration directory
// is searched.
const std::vector<std::string>& ConfigTypes();
bool IsSupportedConfigType(std::string_view type);

// "Unsupported Config Type %q".
errors::Error UnsupportedConfigType(std::string_view type);

// The deepest nesting of mappings and lists that a configuration file may
// have, the top-level mapping being the first level. Deeper input fails
// like any other malformed file instead of exhausting the stack.
inline constexpr int kMaxConfigDepth = 100;

// Parses `text` as a configuration file of `type`. A text that does not
// parse fails with "While parsing config: ", `file_name` and ": " when a
// name is given, and the reader's message, which names the line; an
// unsupported type fails with UnsupportedConfigType.
errors::Result<ConfigValue> ParseConfig(std::string_view type,
                                        const std::string& text,
                                        std::string_view file_name = {});

// Encodes the mapping `map` as a file of `type`. Fails with
// UnsupportedConfigType for a type outside the list.
errors::Result<std::string> EncodeConfig(std::string_view type,
                                         const ConfigValue& map);

// A text as a YAML scalar: plain when it reads back as the same text,
// otherwise quoted ("" for the empty text).
std::string YamlScalar(const std::string& text);

namespace internal {
// The readers of the formats without a library; `text` is the whole file.
// Errors name the line ("line 3: ...") and are not yet prefixed.
errors::Result<ConfigValue> ParseProperties(const std::string& text);
errors::Result<ConfigValue> ParseHcl(const std::string& text);
errors::Result<ConfigValue> ParseDotenv(const std::string& text);
errors::Result<ConfigValue> ParseIni(const std::string& text);
// "nesting deeper than 100 levels", for a reader to put behind its
// position.
std::string TooDeep();
// The typing of a plain YAML scalar: null, truth value, integer, float or
// text.
ConfigValue ResolvePlainYamlScalar(const std::string& text);
// For a YAML text that the library loaded: "line L, column C: unterminated
// quoted scalar" when a quoted scalar opened at L, C is never closed (the
// library then reads the rest of the text into it), else OK.
errors::Error CheckYamlQuotes(const std::string& text);
}  // namespace internal

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_CONFIG_FORMATS_H_
