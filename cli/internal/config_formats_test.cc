#include "cli/internal/config_formats.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::cli {
namespace {

using V = ConfigValue;
using K = ConfigValue::Kind;

// The value of `key` in a parsed mapping, or null.
ConfigValue Find(const ConfigValue& map, const std::string& key) {
  for (size_t i = 0; i < map.keys().size(); ++i) {
    if (map.keys()[i] == key) return map.items()[i];
  }
  return V();
}

TEST(ParseConfigTest, EveryTypeReadsItsValues) {
  struct Case {
    std::string type;
    std::string text;
  };
  // Each file sets environment_id to "env-1" (with an upper-case key where
  // the type allows) and parallel to 3.
  const Case cases[] = {
      {"json", R"({"Environment_ID": "env-1", "parallel": 3})"},
      {"toml", "# comment\nENVIRONMENT_ID = \"env-1\"\nparallel = 3\n"},
      {"yaml", "environment_id: env-1\nParallel: 3\n"},
      {"yml", "environment_id: 'env-1'\nparallel: 3\n"},
      {"properties", "# c\n! c\nenvironment_id = env-1\nparallel: 3\n"},
      {"props", "environment_id env-1\nparallel=3\n"},
      {"prop", "environment_id=env-\\\n    1\nparallel=3\n"},
      {"hcl", "// c\nenvironment_id = \"env-1\" # c\nparallel = 3\n"},
      {"tfvars", "/* a\nb */ environment_id = \"env-1\"\nparallel = 3\n"},
      {"dotenv", "# c\nENVIRONMENT_ID=env-1\nexport PARALLEL=3 # c\n"},
      {"env", "ENVIRONMENT_ID=\"env-1\"\nPARALLEL='3'\n"},
      {"ini", "; c\nenvironment_id = env-1\nparallel = 3 ; c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    errors::Result<ConfigValue> got = ParseConfig(c.type, c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(ToText(Find(*got, "environment_id")), "env-1");
    EXPECT_EQ(ToInt(Find(*got, "parallel")), 3);
  }
}

TEST(ParseConfigTest, TypesOfValues) {
  struct Case {
    std::string name;
    std::string type;
    std::string text;
    ConfigValue want;
  };
  const Case cases[] = {
      {"yaml int", "yaml", "k: 1", V::Int(1)},
      {"yaml hex", "yaml", "k: 0x1f", V::Int(31)},
      {"yaml float", "yaml", "k: 1.5", V::Float(1.5)},
      {"yaml bool", "yaml", "k: True", V::Bool(true)},
      {"yaml yes is text", "yaml", "k: yes", V::String("yes")},
      {"yaml quoted true is text", "yaml", "k: \"true\"", V::String("true")},
      {"yaml explicit str", "yaml", "k: !!str 12", V::String("12")},
      {"yaml empty is null", "yaml", "k:", V()},
      {"yaml tilde is null", "yaml", "k: ~", V()},
      {"yaml timestamp is text", "yaml", "k: 2001-12-14",
       V::String("2001-12-14")},
      {"yaml empty quoted", "yaml", "k: ''", V::String("")},
      {"json number", "json", R"({"k": 1})", V::Float(1)},
      {"json bool", "json", R"({"k": true})", V::Bool(true)},
      {"toml int", "toml", "k = 1", V::Int64(1)},
      {"toml float", "toml", "k = 1.5", V::Float(1.5)},
      {"hcl int", "hcl", "k = 1", V::Int(1)},
      {"hcl bool", "hcl", "k = true", V::Bool(true)},
      {"hcl heredoc", "hcl", "k = <<EOT\na\nb\nEOT\n", V::String("a\nb\n")},
      {"hcl list", "hcl", "k = [1, \"a\",]",
       V::List({V::Int(1), V::String("a")})},
      {"hcl block", "hcl", "k \"l\" { a = 1 }",
       V::Map({"l"}, {V::Map({"a"}, {V::Int(1)})})},
      {"properties escapes", "properties",
       "k = a\\tb\\u0041\\=", V::String("a\tbA=")},
      {"properties empty", "properties", "k", V::String("")},
      {"dotenv escapes", "dotenv", "K=\"a\\nb\"", V::String("a\nb")},
      {"dotenv literal", "dotenv", "K='a\\nb'", V::String("a\\nb")},
      {"ini quoted", "ini", "k = \"a ; b\"", V::String("a ; b")},
      {"ini section", "ini", "[s]\nk = 1", V()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<ConfigValue> got = ParseConfig(c.type, c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(Find(*got, "k") == c.want) << ToText(Find(*got, "k"));
  }
  errors::Result<ConfigValue> ini = ParseConfig("ini", "[S]\nK = 1");
  ASSERT_TRUE(ini.ok());
  EXPECT_TRUE(Find(*ini, "s.k") == V::String("1"));
}

TEST(ParseConfigTest, Errors) {
  struct Case {
    std::string type;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"json", "{",
       "While parsing config: parse error at line 1, column 2: "
       "syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
      {"json", "[1]",
       "While parsing config: expected a JSON object at the "
       "top, found array"},
      {"yaml", "a: [1",
       "While parsing config: line 1, column 1: end of "
       "sequence flow not found"},
      {"yaml", "- 1",
       "While parsing config: line 1, column 1: expected a "
       "mapping at the top of the file"},
      {"yaml", "a: 1\na: 2",
       "While parsing config: line 2, column 1: "
       "mapping key \"a\" already defined"},
      {"toml", "a = ",
       "While parsing config: line 1, column 5: Error while "
       "parsing key-value pair: encountered end-of-file"},
      {"hcl", "a = \n",
       "While parsing config: line 2: expected a value, "
       "found the end of the file"},
      {"hcl", "a = [1 2]",
       "While parsing config: line 1: expected \",\" or "
       "\"]\", found \"2\""},
      {"dotenv", "A=1\nnot a pair",
       "While parsing config: line 2: expected "
       "KEY=VALUE, found \"not a pair\""},
      {"dotenv", "A=\"open",
       "While parsing config: line 1: missing "
       "closing \" in \"A=\\\"open\""},
      {"ini", "[s\nk=1",
       "While parsing config: line 1: missing \"]\" in "
       "section header \"[s\""},
      {"ini", "k",
       "While parsing config: line 1: expected key = value, "
       "found \"k\""},
      {"properties", "k = \\u12",
       "While parsing config: line 1: expected "
       "four hex digits after \\u"},
      {"conf", "", "Unsupported Config Type \"conf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.text);
    errors::Result<ConfigValue> got = ParseConfig(c.type, c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

ConfigValue Sample() {
  return V::Map({"parallel", "config_file", "insecure", "address", "ratio"},
                {V::Int(4), V::String(""), V::Bool(true),
                 V::String("api.example:443"), V::Float(0.5)});
}

TEST(EncodeConfigTest, Types) {
  struct Case {
    std::string type;
    std::string want;
  };
  const Case cases[] = {
      {"yaml",
       "address: api.example:443\nconfig_file: \"\"\ninsecure: true\n"
       "parallel: 4\nratio: 0.5\n"},
      {"json",
       "{\n  \"address\": \"api.example:443\",\n  \"config_file\": \"\",\n"
       "  \"insecure\": true,\n  \"parallel\": 4,\n  \"ratio\": 0.5\n}"},
      {"toml",
       "address = \"api.example:443\"\nconfig_file = \"\"\ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
      {"hcl",
       "address = \"api.example:443\"\nconfig_file = \"\"\ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
      {"properties",
       "address = api.example:443\nconfig_file = \ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
      {"dotenv",
       "ADDRESS=api.example:443\nCONFIG_FILE=\nINSECURE=true\nPARALLEL=4\n"
       "RATIO=0.5\n"},
      {"ini",
       "address = api.example:443\nconfig_file = \ninsecure = true\n"
       "parallel = 4\nratio = 0.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    errors::Result<std::string> got = EncodeConfig(c.type, Sample());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // What a writer writes, its reader reads back as the same texts.
    errors::Result<ConfigValue> back = ParseConfig(c.type, *got);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(ToText(Find(*back, "address")), "api.example:443");
    EXPECT_EQ(ToText(Find(*back, "config_file")), "");
    EXPECT_TRUE(ToBool(Find(*back, "insecure")));
  }
  errors::Result<std::string> bad = EncodeConfig("xml", Sample());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Unsupported Config Type \"xml\"");
}

TEST(YamlScalarTest, QuotesWhatWouldReadAsSomethingElse) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"12", "\"12\""},
      {"1.5", "\"1.5\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"-x", "-x"},
      {"- x", "\"- x\""},
      {" x", "\" x\""},
      {"a\nb", "\"a\\nb\""},
      {"say \"hi\"", "say \"hi\""},
      {"host:443", "host:443"},
      {"tok\"en", "tok\"en"},
      {"'q", "\"'q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(YamlScalar(c.input), c.want);
    // Written as a value, the scalar reads back as the same text.
    errors::Result<ConfigValue> back =
        ParseConfig("yaml", "k: " + YamlScalar(c.input) + "\n");
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(Find(*back, "k") == V::String(c.input));
  }
}

}  // namespace
}  // namespace kelto::cli
