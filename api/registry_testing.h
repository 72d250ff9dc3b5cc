// Checks of the registry test: what a schema file registers, as the
// schema's description states it, compared with the generated pool.
//
// A test file lists one SchemaFileRow per schema file and one TypeRow per
// type whose index path or shape it wants checked, and loops over them:
//
//   TEST(ElfRegistryTest, Files) {
//     for (const auto& row : kElfFiles) ExpectSchemaFile(row);
//   }
//
// Every field of a row is checked; counts cover the whole file, nested
// types and map entries included.
#ifndef KELTO_API_REGISTRY_TESTING_H_
#define KELTO_API_REGISTRY_TESTING_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace kelto::api::testing {

struct SchemaFileRow {
  std::string path;     // "api/identifier.proto"
  std::string package;  // "orrindale.api"
  std::string syntax;   // "proto2" or "proto3"
  // The value of the go_package option (number 11); empty for a file that
  // has no file option at all.
  std::string go_package;
  std::vector<std::string> imports;  // in declared order
  int enums;                         // every enumeration, nested ones included
  int messages;      // every message, nested ones and map entries included
  int top_enums;     // top-level enumerations
  int top_messages;  // top-level messages
  int oneofs;        // oneofs of all messages
  int maps;          // map fields of all messages
  int extensions = 0;
  int services = 0;
};

// A message or enumeration, by full name; `index_path` is its legacy
// descriptor path. For a message the other counts are checked too; for an
// enumeration `values` counts its values.
struct TypeRow {
  std::string full_name;
  std::vector<int> index_path;
  int fields = -1;           // -1: not checked
  int nested_messages = -1;  // map entries included
  int nested_enums = -1;
  int oneofs = -1;
  int values = -1;  // enumerations only
};

// Expects the file of `row.path` to be registered and to match the row.
void ExpectSchemaFile(const SchemaFileRow& row);

// Expects the type to be registered and to match the row.
void ExpectType(const TypeRow& row);

// The number of registered schema files (of SchemaFilePaths) in `package`.
int RegisteredFilesInPackage(const std::string& package);

// A value of an enumeration by position: the name and number declared at
// `index`.
struct Declared {
  int index;
  std::string name;
  int number;
};

// An enumeration table, by full name. The first value is always expected to
// be number 0; `allow_alias` is always compared.
struct EnumTableRow {
  std::string full_name;
  bool allow_alias = false;
  int distinct = -1;  // distinct numbers; -1: not checked
  std::vector<Declared> samples;
  int reserved_ranges = -1;  // -1: not checked
};

// Expects the enumeration to be registered and to match the row.
void ExpectEnumTable(const EnumTableRow& row);

// The registered enumeration `full_name`; a failure (and null) if there is
// none.
const google::protobuf::EnumDescriptor* RegisteredEnum(
    const std::string& full_name);

// Every message of `file`, nested ones and map entries included, in
// depth-first order.
std::vector<const google::protobuf::Descriptor*> AllMessages(
    const google::protobuf::FileDescriptor* file);

// Lower-case hexadecimal digits of `bytes`, and back (pairs of digits).
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

// The JSON form of `m` with the runtime's default options; a failure if it
// cannot be written.
std::string Json(const google::protobuf::Message& m);

}  // namespace kelto::api::testing

#endif  // KELTO_API_REGISTRY_TESTING_H_
