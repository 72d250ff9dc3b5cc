// Reading and writing configuration files in the supported types: json,
// toml, yaml/yml, properties/props/prop, hcl/tfvars, dotenv/env and ini.
//
// Readers give one mapping whose keys are lower case (keys of a file are
// matched without regard to case) and whose values keep the types the
// format gives them (see config_value.h). Writers take a flat mapping and
// write its keys sorted by name.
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

// Parses `text` as a configuration file of `type`. A text that does not
// parse fails with "While parsing config: " and the reader's message, which
// names the line; an unsupported type fails with UnsupportedConfigType.
errors::Result<ConfigValue> ParseConfig(std::string_view type,
                                        const std::string& text);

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
// The typing of a plain YAML scalar: null, truth value, integer, float or
// text.
ConfigValue ResolvePlainYamlScalar(const std::string& text);
}  // namespace internal

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_CONFIG_FORMATS_H_
