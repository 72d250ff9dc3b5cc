// Registry rows, enumeration tables, wire bytes and text forms of the Mach-O
// header schema.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/enum_text.h"
#include "api/macho/file_header.pb.h"
#include "api/macho/macho.pb.h"
#include "api/registry_testing.h"
#include "api/text_form.h"

namespace orrindale::api::macho {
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

TEST(MachoSchemaTest, Files) {
  const std::string p = "orrindale.api.macho";
  const std::string header = "api/macho/file_header.proto";
  const std::string go = "orrindale/api/macho";
  // path, package, syntax, go_package, imports, enums, messages, top enums,
  // top messages, oneofs, maps.
  const std::vector<SchemaFileRow> rows = {
      {header, p, "proto3", go, {}, 7, 0, 7, 0, 0, 0},
      {"api/macho/macho.proto", p, "proto3", go, {header}, 1, 3, 0, 3, 1, 0},
  };
  for (const auto& row : rows) ExpectSchemaFile(row);
}

TEST(MachoSchemaTest, Types) {
  // Index paths restart in each file and for each kind of type. Magic and MachoFileMetadata are
  // therefore both {0}, while MachoFileState is {0, 0}, the first enumeration inside the first
  // message.
  const std::vector<TypeRow> rows = {
      {.full_name = "orrindale.api.macho.Magic",
       .index_path = {0},
       .values = 4},
      {.full_name = "orrindale.api.macho.Cpu", .index_path = {1}, .values = 16},
      {.full_name = "orrindale.api.macho.Intel",
       .index_path = {2},
       .values = 26},
      {.full_name = "orrindale.api.macho.Arm", .index_path = {3}, .values = 15},
      {.full_name = "orrindale.api.macho.PowerPC",
       .index_path = {4},
       .values = 13},
      {.full_name = "orrindale.api.macho.Type",
       .index_path = {5},
       .values = 12},
      {.full_name = "orrindale.api.macho.Flags",
       .index_path = {6},
       .values = 27},
      {.full_name = "orrindale.api.macho.MachoFileMetadata",
       .index_path = {0},
       .fields = 3,
       .nested_messages = 0,
       .nested_enums = 1},
      {.full_name = "orrindale.api.macho.MachoFileMetadata.MachoFileState",
       .index_path = {0, 0},
       .values = 5},
      {.full_name = "orrindale.api.macho.SubCpu",
       .index_path = {1},
       .fields = 3,
       .oneofs = 1},
      {.full_name = "orrindale.api.macho.MachoFileHeader",
       .index_path = {2},
       .fields = 7,
       .nested_messages = 0},
  };
  for (const auto& row : rows) ExpectType(row);
}

TEST(MachoSchemaTest, EnumerationTables) {
  // The first number in a row agrees with the distinct numbers, not the declared names: Cpu has 16
  // values, but X86 and I386 share 7, which leaves 15. The rows marked true are those whose listed
  // values repeat a number. Enumeration numbers are signed 32-bit, so the 32-bit magic 0xFEEDFACE
  // appears as -17958194 and the fat magic 0xCAFEBABE as -889275714. The listed entries are
  // samples, each giving position, name and number.
  const std::vector<EnumTableRow> rows = {
      {"orrindale.api.macho.Magic",
       false,
       4,
       {{1, "MACHO_MAGIC_32", -17958194},
        {2, "MACHO_MAGIC_64", -17958193},
        {3, "MACHO_MAGIC_FAT", -889275714}}},
      {"orrindale.api.macho.Cpu",
       true,
       15,
       {{1, "MACHO_CPU_ANY", -1},
        {3, "MACHO_CPU_MC680x0", 6},
        {4, "MACHO_CPU_X86", 7},
        {5, "MACHO_CPU_I386", 7},
        {6, "MACHO_CPU_X86_64", 0x1000007},
        {10, "MACHO_CPU_ARM64", 0x100000C},
        {15, "MACHO_CPU_POWERPC64", 0x1000012}}},
      {"orrindale.api.macho.Intel",
       true,
       20,
       {{1, "MACHO_SUBTYPE_X86_ALL", 3},
        {2, "MACHO_SUBTYPE_X86_64_ALL", 3},
        {4, "MACHO_SUBTYPE_X86_64_H", 8},
        {6, "MACHO_SUBTYPE_386", 3},
        {8, "MACHO_SUBTYPE_486SX", 132},
        {16, "MACHO_SUBTYPE_PENTIUM_3", 8},
        {25, "MACHO_SUBTYPE_XEON_MP", 28}}},
      {"orrindale.api.macho.Arm",
       true,
       14,
       {{0, "MACHO_SUBTYPE_ARM_ALL", 0},
        {11, "MACHO_SUBTYPE_ARM_V7EM", 16},
        {12, "MACHO_SUBTYPE_ARM_V8", 13},
        {13, "MACHO_SUBTYPE_ARM64_ALL", 0},
        {14, "MACHO_SUBTYPE_ARM64_V8", 1}}},
      {"orrindale.api.macho.PowerPC",
       false,
       13,
       {{0, "MACHO_SUBTYPE_POWERPC_ALL", 0},
        {4, "MACHO_SUBTYPE_POWERPC_603e", 4},
        {5, "MACHO_SUBTYPE_POWERPC_603ev", 5},
        {7, "MACHO_SUBTYPE_POWERPC_604e", 7},
        {12, "MACHO_SUBTYPE_POWERPC_970", 100}}},
      {"orrindale.api.macho.Type",
       false,
       12,
       {{2, "MACHO_TYPE_EXEC", 2}, {11, "MACHO_TYPE_KEXT_BUNDLE", 11}}},
      {"orrindale.api.macho.Flags",
       false,
       27,
       {{0, "MACHO_FLAGS_UNSET", 0},
        {1, "MACHO_FLAGS_NO_UNDEFS", 1},
        {22, "MACHO_FLAGS_PIE", 0x200000},
        {26, "MACHO_FLAGS_APP_EXTENSION_SAFE", 0x2000000}}},
      {"orrindale.api.macho.MachoFileMetadata.MachoFileState",
       false,
       5,
       {{2, "NOT_MACHO_FILE", 2}, {4, "FAILED_MACHO", 4}}},
  };
  for (const EnumTableRow& row : rows) ExpectEnumTable(row);
}

TEST(MachoSchemaTest, FlagsAreSingleBitsInAscendingOrder) {
  const pb::EnumDescriptor* e = RegisteredEnum("orrindale.api.macho.Flags");
  ASSERT_NE(e, nullptr);
  // The loop starts at 1 because position 0 is the unset value, which has no bit. Position i must
  // hold bit i - 1: PIE at 22 is 1 << 21, or 0x200000. A value inserted in the middle would fail
  // for itself or for those after it.
  for (int i = 1; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->number(), 1 << (i - 1)) << e->value(i)->name();
  }
}

TEST(MachoSchemaTest, CpuReservesNumbers) {
  const pb::EnumDescriptor* e = RegisteredEnum("orrindale.api.macho.Cpu");
  ASSERT_NE(e, nullptr);
  std::vector<std::pair<int, int>> ranges;
  for (int i = 0; i < e->reserved_range_count(); ++i) {
    ranges.emplace_back(e->reserved_range(i)->start, e->reserved_range(i)->end);
  }
  // Enumeration reserved ranges include their end.
  const std::vector<std::pair<int, int>> want = {
      {2, 5}, {8, 8}, {9, 9}, {16, 16}, {17, 17}};
  EXPECT_EQ(ranges, want);
  for (const char* other :
       {"orrindale.api.macho.Intel", "orrindale.api.macho.Arm",
        "orrindale.api.macho.Flags"}) {
    EXPECT_EQ(RegisteredEnum(other)->reserved_range_count(), 0) << other;
  }

  // A reserved number on the wire is an undeclared number like any other.
  MachoFileHeader h;
  // The byte 0x10 is the tag of field 2 as a varint, and 3 lies in the reserved range 2 to 5.
  // Proto3 enumerations are open, so parsing succeeds and the number is kept.
  ASSERT_TRUE(h.ParseFromString(std::string("\x10\x03", 2)));
  EXPECT_EQ(h.cpu(), 3);
  EXPECT_EQ(TextForm(h), "cpu:3");
}

TEST(MachoSchemaTest, AliasesPrintTheFirstName) {
  struct Case {
    std::string json;
    std::string text;
  };
  // JSON accepts either name of an alias, but the message stores just the number, so the name that
  // was read is lost. Printing then picks the name declared first: MACHO_SUBTYPE_PENTIUM_3 is 8
  // and comes back as MACHO_SUBTYPE_X86_64_H, declared earlier with the same number. Reordering
  // aliases in the schema would change this text without changing any wire bytes.
  const std::vector<Case> cases = {
      {R"({"cpu":"MACHO_CPU_I386"})", "cpu:MACHO_CPU_X86"},
      {R"({"cpu":"MACHO_CPU_X86"})", "cpu:MACHO_CPU_X86"},
      {R"({"subCpu":{"intel":"MACHO_SUBTYPE_386"}})",
       "sub_cpu:{intel:MACHO_SUBTYPE_X86_ALL}"},
      {R"({"subCpu":{"intel":"MACHO_SUBTYPE_I386_ALL"}})",
       "sub_cpu:{intel:MACHO_SUBTYPE_X86_ALL}"},
      {R"({"subCpu":{"intel":"MACHO_SUBTYPE_486"}})",
       "sub_cpu:{intel:MACHO_SUBTYPE_X86_ARCH1}"},
      {R"({"subCpu":{"intel":"MACHO_SUBTYPE_PENT"}})",
       "sub_cpu:{intel:MACHO_SUBTYPE_586}"},
      {R"({"subCpu":{"intel":"MACHO_SUBTYPE_PENTIUM_3"}})",
       "sub_cpu:{intel:MACHO_SUBTYPE_X86_64_H}"},
      {R"({"subCpu":{"arm":"MACHO_SUBTYPE_ARM64_ALL"}})",
       "sub_cpu:{arm:MACHO_SUBTYPE_ARM_ALL}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    MachoFileHeader h;
    ASSERT_TRUE(pb::util::JsonStringToMessage(c.json, &h).ok());
    EXPECT_EQ(TextForm(h), c.text);
  }
  EXPECT_EQ(EnumText(MACHO_CPU_I386), "MACHO_CPU_X86");
  // A bare number gives the same result as a named constant, because the lookup works from the
  // value.
  EXPECT_EQ(EnumText(static_cast<Intel>(3)), "MACHO_SUBTYPE_X86_ALL");
}

// Negative numbers take ten bytes on the wire.
TEST(MachoSchemaTest, HeaderWire) {
  struct Case {
    std::string name;
    MachoFileHeader header;
    std::string want;
  };
  // The vector is sized first so that each header can be filled in place through its setters.
  std::vector<Case> cases(6);
  cases[0].name = "magic 32";
  cases[0].header.set_magic(MACHO_MAGIC_32);
  // After tag 08 the number is sign-extended to 64 bits and written seven bits at a time, lowest
  // first. The low byte 0xce keeps its seven low bits and gains the continuation bit, which gives
  // ce again; the final 01 carries the top bit.
  cases[0].want = "08cef5b7f7ffffffffff01";
  cases[1].name = "magic fat";
  cases[1].header.set_magic(MACHO_MAGIC_FAT);
  cases[1].want = "08bef5fad7fcffffffff01";
  cases[2].name = "cpu any";
  cases[2].header.set_cpu(MACHO_CPU_ANY);
  // With every bit of -1 set, the value is nine bytes of ff and a closing 01.
  cases[2].want = "10ffffffffffffffffff01";
  cases[3].name = "cpu x86-64";
  cases[3].header.set_cpu(MACHO_CPU_X86_64);
  // 0x1000007 splits into the seven-bit groups 7, 0, 0 and 8; the first three carry the
  // continuation bit, giving 87 80 80 08.
  cases[3].want = "1087808008";
  cases[4].name = "numbers in field order";
  // The setters run from the highest field number to the lowest, so the expected bytes show that
  // the wire order does not depend on the order of the calls.
  cases[4].header.set_flags(MACHO_FLAGS_PIE);
  cases[4].header.set_cmdsz(0x500);
  cases[4].header.set_ncmd(17);
  cases[4].header.set_type(MACHO_TYPE_EXEC);
  cases[4].header.mutable_sub_cpu()->set_intel(MACHO_SUBTYPE_X86_ALL);
  // The first entry is field 3 with a two-byte submessage, whose field 1 holds 3. In the fourth,
  // 0x500 is 1280, or 10 * 128, and becomes 80 0a. The last is field 8, whose 0x200000 needs four
  // bytes.
  cases[4].want =
      "1a020803"
      "2002"
      "2811"
      "38800a"
      "4080808001";
  // A header with nothing set has no presence to record and serializes to no bytes.
  cases[5].name = "empty";
  cases[5].want = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = c.header.SerializeAsString();
    EXPECT_EQ(Hex(wire), c.want);
    MachoFileHeader decoded;
    ASSERT_TRUE(decoded.ParseFromString(wire));
    // Serializing the decoded header again must give identical bytes, which also covers values
    // that have no declared name.
    EXPECT_EQ(decoded.SerializeAsString(), wire);
  }
  EXPECT_EQ(TextForm(cases[0].header), "magic:MACHO_MAGIC_32");
  EXPECT_EQ(Json(cases[0].header), R"({"magic":"MACHO_MAGIC_32"})");
}

TEST(MachoSchemaTest, SubCpuMemberSetToZero) {
  SubCpu set;
  set.set_arm(MACHO_SUBTYPE_ARM_ALL);
  // An ordinary proto3 field holding 0 is left off the wire, but a oneof member is written once it
  // is set: tag 10 for field 2, then 00.
  EXPECT_EQ(Hex(set.SerializeAsString()), "1000");
  EXPECT_EQ(Json(set), R"({"arm":"MACHO_SUBTYPE_ARM_ALL"})");
  EXPECT_EQ(TextForm(set), "arm:MACHO_SUBTYPE_ARM_ALL");
  EXPECT_EQ(set.arch_case(), SubCpu::kArm);

  SubCpu unset;
  EXPECT_EQ(unset.SerializeAsString(), "");
  EXPECT_EQ(Json(unset), "{}");
  EXPECT_EQ(unset.arch_case(), SubCpu::ARCH_NOT_SET);
  // The getter returns 0 for both messages, so arch_case is what tells a member set to zero from
  // no member at all.
  EXPECT_EQ(unset.arm(), set.arm());

  SubCpu decoded;
  ASSERT_TRUE(decoded.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(decoded.arch_case(), SubCpu::kArm);

  // Setting another member clears the first.
  decoded.set_power_pc(MACHO_SUBTYPE_POWERPC_970);
  EXPECT_EQ(decoded.arch_case(), SubCpu::kPowerPc);
  // Reading a cleared member is allowed and gives the default, which is the zero value ARM_ALL.
  EXPECT_EQ(decoded.arm(), MACHO_SUBTYPE_ARM_ALL);
  // Only the new member is left: tag 18 for field 3, then 100 as 64.
  EXPECT_EQ(Hex(decoded.SerializeAsString()), "1864");
}

// A flag word with several bits is a number that no declaration names.
TEST(MachoSchemaTest, CombinedFlagsSurvive) {
  MachoFileHeader h;
  // The bits 1, 4 and 128 add up to 133. The cast is needed because combining the enumerators
  // yields an int, which the setter does not take.
  h.set_flags(static_cast<Flags>(MACHO_FLAGS_NO_UNDEFS | MACHO_FLAGS_DYLD_LINK |
                                 MACHO_FLAGS_TWO_LEVEL));
  EXPECT_EQ(h.flags(), 133);
  MachoFileHeader decoded;
  ASSERT_TRUE(decoded.ParseFromString(h.SerializeAsString()));
  EXPECT_EQ(decoded.flags(), 133);
  EXPECT_EQ(TextForm(decoded), "flags:133");
  // JSON writes an unnamed number without quotes, whereas a declared value would appear as a
  // quoted name.
  EXPECT_EQ(Json(decoded), R"({"flags":133})");
}

TEST(MachoSchemaTest, MetadataKeepsHeadersInOrder) {
  MachoFileMetadata m;
  // The same CPU is added first and last, so dropping duplicates, sorting or grouping would all be
  // noticed.
  m.add_macho_file_header()->set_cpu(MACHO_CPU_ARM64);
  m.add_macho_file_header()->set_cpu(MACHO_CPU_X86_64);
  m.add_macho_file_header()->set_cpu(MACHO_CPU_ARM64);
  m.set_state(MachoFileMetadata::MACHO_FILE_VALID);
  MachoFileMetadata decoded;
  ASSERT_TRUE(decoded.ParseFromString(m.SerializeAsString()));
  // The size must be confirmed first, since the reads below index the list directly.
  ASSERT_EQ(decoded.macho_file_header_size(), 3);
  EXPECT_EQ(decoded.macho_file_header(0).cpu(), MACHO_CPU_ARM64);
  EXPECT_EQ(decoded.macho_file_header(1).cpu(), MACHO_CPU_X86_64);
  EXPECT_EQ(decoded.macho_file_header(2).cpu(), MACHO_CPU_ARM64);
  EXPECT_EQ(TextForm(decoded),
            "macho_file_header:{cpu:MACHO_CPU_ARM64} "
            "macho_file_header:{cpu:MACHO_CPU_X86_64} "
            "macho_file_header:{cpu:MACHO_CPU_ARM64} state:MACHO_FILE_VALID");

  MachoFileMetadata none;
  none.set_state(MachoFileMetadata::NOT_MACHO_FILE);
  // An empty header list adds nothing to the wire; what remains is field 3, the state, with the
  // value 2.
  EXPECT_EQ(Hex(none.SerializeAsString()), "1802");
}

}  // namespace
}  // namespace orrindale::api::macho
