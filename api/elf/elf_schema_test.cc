// Registry rows, enumeration tables, wire bytes and text forms of the ELF
// header schema.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/elf/elf.pb.h"
#include "api/elf/file_header.pb.h"
#include "api/enum_text.h"
#include "api/registry_testing.h"
#include "api/text_form.h"

namespace orrindale::api::elf {
namespace {

namespace pb = google::protobuf;
using kelto::api::EnumText;
using kelto::api::TextForm;
using kelto::api::testing::EnumTableRow;
using kelto::api::testing::ExpectEnumTable;
using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::ExpectType;
using kelto::api::testing::Hex;
using kelto::api::testing::Json;
using kelto::api::testing::RegisteredEnum;
using kelto::api::testing::SchemaFileRow;
using kelto::api::testing::TypeRow;

// The split is strict: the first file declares six enumerations and no message, and the second
// imports it and declares the two messages.
TEST(ElfSchemaTest, Files) {
  const std::string p = "orrindale.api.elf";
  const std::string header = "api/elf/file_header.proto";
  const std::string go = "orrindale/api/elf";
  // path, package, syntax, go_package, imports, enums, messages, top enums,
  // top messages, oneofs, maps.
  const std::vector<SchemaFileRow> rows = {
      {header, p, "proto3", go, {}, 6, 0, 6, 0, 0, 0},
      {"api/elf/elf.proto", p, "proto3", go, {header}, 0, 2, 0, 2, 0, 0},
  };
  for (const auto& row : rows) ExpectSchemaFile(row);
}

// Designated initializers leave the unnamed members at their defaults. Index paths start at zero
// in each file, so Class and ElfFileMetadata both have {0}.
TEST(ElfSchemaTest, Types) {
  const std::vector<TypeRow> rows = {
      {.full_name = "orrindale.api.elf.Class", .index_path = {0}, .values = 3},
      {.full_name = "orrindale.api.elf.Data", .index_path = {1}, .values = 3},
      {.full_name = "orrindale.api.elf.Version",
       .index_path = {2},
       .values = 2},
      {.full_name = "orrindale.api.elf.Osabi", .index_path = {3}, .values = 20},
      {.full_name = "orrindale.api.elf.Type", .index_path = {4}, .values = 9},
      {.full_name = "orrindale.api.elf.Machine",
       .index_path = {5},
       .values = 186},
      {.full_name = "orrindale.api.elf.ElfFileMetadata",
       .index_path = {0},
       .fields = 1,
       .nested_messages = 0},
      {.full_name = "orrindale.api.elf.ElfFileHeader",
       .index_path = {1},
       .fields = 8,
       .nested_messages = 0},
  };
  for (const auto& row : rows) ExpectType(row);
}

TEST(ElfSchemaTest, EnumerationTables) {
  // Each sample gives the position in the declaration, the name and the number. Position and
  // number part ways where values were declared out of order: EM_860 is at position 6 with number
  // 7, because number 6 is declared late, as EM_486 at position 181. The count before the samples
  // is of distinct numbers: Machine has 186 values, but 10 and 168 are each used twice, which
  // leaves 184.
  const std::vector<EnumTableRow> rows = {
      {"orrindale.api.elf.Class",
       false,
       3,
       {{0, "ELF_CLASS_NONE", 0}, {2, "ELF_CLASS_64", 2}}},
      {"orrindale.api.elf.Data",
       false,
       3,
       {{1, "ELF_DATA_2LSB", 1}, {2, "ELF_DATA_2MSB", 2}}},
      {"orrindale.api.elf.Version", false, 2, {{1, "EV_CURRENT", 1}}},
      {"orrindale.api.elf.Osabi",
       false,
       20,
       {{0, "ELF_OSABI_NONE", 0},
        {9, "ELF_OSABI_FREEBSD", 9},
        {17, "ELF_OSABI_CLOUDABI", 17},
        {18, "ELF_OSABI_ARM", 97},
        {19, "ELF_OSABI_STANDALONE", 255}}},
      {"orrindale.api.elf.Type",
       false,
       9,
       {{2, "ET_EXEC", 2},
        {5, "ET_LOOS", 0xFE00},
        {6, "ET_HIOS", 0xFEFF},
        {7, "ET_LOPROC", 0xFF00},
        {8, "ET_HIPROC", 0xFFFF}}},
      {"orrindale.api.elf.Machine",
       true,
       184,
       {{0, "EM_NONE", 0},
        {6, "EM_860", 7},
        {9, "EM_MIPS_RS3_LE", 10},
        {42, "EM_X86_64", 62},
        {100, "EM_M32C", 120},
        {101, "EM_TSK3000", 131},
        {137, "EM_AARCH64", 183},
        {177, "EM_AMDGPU", 224},
        {178, "EM_RISCV", 243},
        {180, "EM_BPF", 247},
        {181, "EM_486", 6},
        {182, "EM_ALPHA_STD", 41},
        {183, "EM_ALPHA", 0x9026},
        {184, "EM_MIPS_RS4_BE", 10},
        {185, "EM_ECOG1X", 168}}},
  };
  // The rows are const, so the loop takes a copy in which it can set the reserved range count that
  // is the same for each table.
  for (EnumTableRow row : rows) {
    row.reserved_ranges = 0;
    ExpectEnumTable(row);
  }
}

// The gaps of the machine table: below 248 exactly these numbers have no
// name, and above 247 only 0x9026 has one.
TEST(ElfSchemaTest, MachineGaps) {
  // These five stand alone; the loops add the longer runs, 60 numbers in all. That leaves 248 - 65
  // = 183 named numbers below 248, and 0x9026 makes the 184 distinct numbers of the table above.
  std::set<int> unnamed = {16, 182, 184, 245, 246};
  for (int n = 11; n <= 14; ++n) unnamed.insert(n);
  for (int n = 23; n <= 35; ++n) unnamed.insert(n);
  for (int n = 121; n <= 130; ++n) unnamed.insert(n);
  for (int n = 145; n <= 159; ++n) unnamed.insert(n);
  for (int n = 225; n <= 242; ++n) unnamed.insert(n);
  const pb::EnumDescriptor* e = RegisteredEnum("orrindale.api.elf.Machine");
  ASSERT_NE(e, nullptr);
  // Covers the whole 16-bit range, so a name added at any number in it shows up here as well as
  // one that was lost.
  for (int n = 0; n < 0x10000; ++n) {
    bool want = n < 248 ? unnamed.count(n) == 0 : n == 0x9026;
    EXPECT_EQ(e->FindValueByNumber(n) != nullptr, want) << n;
  }
}

TEST(ElfSchemaTest, OsabiGaps) {
  const pb::EnumDescriptor* e = RegisteredEnum("orrindale.api.elf.Osabi");
  ASSERT_NE(e, nullptr);
  for (int n = 0; n < 256; ++n) {
    // Eighteen numbers from 0 to 17 plus 97 and 255 make the 20 values of the table, over the full
    // range of one byte.
    bool want = n <= 17 || n == 97 || n == 255;
    EXPECT_EQ(e->FindValueByNumber(n) != nullptr, want) << n;
  }
}

// EM_MIPS_RS3_LE is declared at position 9 and EM_MIPS_RS4_BE at 184, so number 10 prints as the
// former. The two ALPHA names are not aliases: they have the numbers 41 and 0x9026. 65025 is
// 0xFE01, which lies between ET_LOOS and ET_HIOS; those name the bounds of a range and not the
// numbers inside it.
TEST(ElfSchemaTest, AliasesPrintTheFirstName) {
  EXPECT_EQ(EnumText(static_cast<Machine>(10)), "EM_MIPS_RS3_LE");
  EXPECT_EQ(EnumText(static_cast<Machine>(168)), "EM_ECOG1");
  EXPECT_EQ(EnumText(EM_ALPHA), "EM_ALPHA");
  EXPECT_EQ(EnumText(static_cast<Machine>(41)), "EM_ALPHA_STD");
  EXPECT_EQ(EnumText(static_cast<Machine>(6)), "EM_486");
  EXPECT_EQ(EnumText(static_cast<Machine>(11)), "11");
  EXPECT_EQ(EnumText(static_cast<Type>(65025)), "65025");

  // Parsing accepts either name but the message keeps the number alone, so the name that was read
  // in cannot be recovered when the text is written.
  for (const char* name : {"EM_MIPS_RS4_BE", "EM_MIPS_RS3_LE"}) {
    SCOPED_TRACE(name);
    ElfFileHeader h;
    ASSERT_TRUE(pb::util::JsonStringToMessage(
                    std::string("{\"machine\":\"") + name + "\"}", &h)
                    .ok());
    EXPECT_EQ(h.machine(), 10);
    EXPECT_EQ(TextForm(h), "machine:EM_MIPS_RS3_LE");
  }
}

// Sets the eight fields to nonzero values. A proto3 field of this kind is left off the wire when
// it is zero, so a zero here would drop its bytes from the expected string below.
ElfFileHeader FreeBsdExecutable() {
  ElfFileHeader h;
  h.set_class_(ELF_CLASS_64);
  h.set_data(ELF_DATA_2LSB);
  h.set_version(EV_CURRENT);
  h.set_osabi(ELF_OSABI_FREEBSD);
  h.set_type(ET_EXEC);
  h.set_machine(EM_X86_64);
  h.set_abi_version(1);
  h.set_entry(0x401000);
  return h;
}

// The wire follows the numbers (abi_version 5 before type 6), the text form
// and JSON the declaration order (abi_version after machine).
TEST(ElfSchemaTest, HeaderWireTextAndJson) {
  ElfFileHeader h = FreeBsdExecutable();
  // Each line is one field: the key byte is the field number times 8 plus the wire type, here 0
  // for varint, so 38 is field 7 and its value 3e is 62, EM_X86_64. The entry 80 a0 80 02 has
  // seven bits per byte, lowest first: 0x20 << 7 is 4096 and 2 << 21 is 4194304, together 4198400
  // or 0x401000.
  EXPECT_EQ(Hex(h.SerializeAsString()),
            "0802"
            "1001"
            "1801"
            "2009"
            "2801"
            "3002"
            "383e"
            "4080a08002");
  EXPECT_EQ(TextForm(h),
            "class:ELF_CLASS_64 data:ELF_DATA_2LSB version:EV_CURRENT "
            "osabi:ELF_OSABI_FREEBSD type:ET_EXEC machine:EM_X86_64 "
            "abi_version:1 entry:4198400");
  // JSON writes the 64-bit entry as a string of digits and the 32-bit ABI
  // version as a number. (The runtime orders JSON members by number; member
  // order carries no meaning in JSON.)
  const std::string json = Json(h);
  // The comma right after the 1 shows that the value is a bare number and not longer, such as 10.
  EXPECT_NE(json.find("\"abiVersion\":1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"entry\":\"4198400\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"class\":\"ELF_CLASS_64\""), std::string::npos) << json;
  ElfFileHeader back;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), h.SerializeAsString());
}

// A message field has presence even when its content is empty. Calling the mutable accessor is
// enough to set it, and the wire then holds the key 0a and the length 00, from which the parser
// restores the presence.
TEST(ElfSchemaTest, EmptyHeaderIsPresentInMetadata) {
  ElfFileHeader empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  ElfFileMetadata with;
  with.mutable_elf_file_header();
  EXPECT_EQ(Hex(with.SerializeAsString()), "0a00");
  EXPECT_EQ(TextForm(with), "elf_file_header:{}");

  ElfFileMetadata decoded;
  ASSERT_TRUE(decoded.ParseFromString(with.SerializeAsString()));
  EXPECT_TRUE(decoded.has_elf_file_header());
  EXPECT_FALSE(ElfFileMetadata().has_elf_file_header());
}

// Numbers without a name decode, stay and encode again unchanged.
TEST(ElfSchemaTest, UnnamedNumbersSurvive) {
  // Proto3 enumerations are open, so the parser keeps an unknown number in the field itself. The
  // text form and JSON then write the digits in place of a name.
  ElfFileHeader h;
  h.set_type(static_cast<Type>(65100));
  h.set_machine(static_cast<Machine>(300));
  h.set_osabi(static_cast<Osabi>(50));
  const std::string wire = h.SerializeAsString();
  ElfFileHeader decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.type(), 65100);
  EXPECT_EQ(decoded.machine(), 300);
  EXPECT_EQ(decoded.osabi(), 50);
  EXPECT_EQ(decoded.SerializeAsString(), wire);
  EXPECT_EQ(TextForm(decoded), "osabi:50 type:65100 machine:300");
  EXPECT_EQ(Json(decoded), "{\"osabi\":50,\"type\":65100,\"machine\":300}");
}

}  // namespace
}  // namespace orrindale::api::elf
