// Registry rows, enumeration tables, wire bytes and text forms of the
// file-analysis schema files of orrindale.api: file types, antivirus
// results, capabilities, network indicators, entropy and entry points,
// coverage, detonations, malware scores, PE, certificate, OPSWAT, unpacking,
// XOR, sparsegram and URL results, and the extracted metadata.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/avscan.pb.h"
#include "api/behavior.pb.h"
#include "api/c2.pb.h"
#include "api/capa.pb.h"
#include "api/coverage.pb.h"
#include "api/entropy.pb.h"
#include "api/entrypoint.pb.h"
#include "api/enum_text.h"
#include "api/magic.pb.h"
#include "api/malware_index.pb.h"
#include "api/metadata.pb.h"
#include "api/opswat.pb.h"
#include "api/pefile.pb.h"
#include "api/registry_testing.h"
#include "api/sparsegram.pb.h"
#include "api/text_form.h"
#include "api/unpacker.pb.h"
#include "api/url.pb.h"
#include "api/x509.pb.h"
#include "api/xor_content.pb.h"

// The schema's deprecated fields are read and written here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orrindale::api {
namespace {

namespace pb = google::protobuf;
using kelto::api::EnumText;
using kelto::api::TextForm;
using kelto::api::testing::AllMessages;
using kelto::api::testing::Declared;
using kelto::api::testing::ExpectEnumTable;
using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::ExpectType;
using kelto::api::testing::Hex;
using kelto::api::testing::Json;
using kelto::api::testing::SchemaFileRow;
using kelto::api::testing::TypeRow;
using kelto::api::testing::Unhex;

// The generated pool holds the descriptors compiled into this binary, so a name lookup finds a
// type just when its generated code is linked in. Lookups return null for an unknown name, which
// the tests below use both as a failure and as an expected answer.
const pb::DescriptorPool* Pool() {
  return pb::DescriptorPool::generated_pool();
}

// A new, empty message of the generated type `full_name`.
std::unique_ptr<pb::Message> NewMessage(const std::string& full_name) {
  // The name must be fully qualified, package included and without a leading dot, as in
  // "orrindale.api.Magic".
  const pb::Descriptor* d = Pool()->FindMessageTypeByName(full_name);
  // An unknown name gives a null result instead of a crash inside the factory, so callers must
  // assert on the pointer before they use it.
  if (d == nullptr) return nullptr;
  // The prototype belongs to the factory and must not be freed. New() makes a separate heap
  // message of the same type, and the unique_ptr takes ownership of that one.
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// The field numbers of `wire`, in the order they are encoded.
std::vector<int> WireNumbers(const std::string& wire) {
  // Parsing into an UnknownFieldSet needs no schema, so fields are kept in the order they have in
  // the bytes. A submessage stays one length-delimited field, and its inner numbers do not appear
  // in the result.
  pb::UnknownFieldSet fields;
  // This is an EXPECT because ASSERT cannot be used in a function that returns a value. On
  // malformed bytes the test is marked failed but the loop below still runs on whatever was
  // parsed.
  EXPECT_TRUE(fields.ParseFromString(wire));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) {
    // A number is pushed once per encoded occurrence, so a repeated message field with two
    // elements yields its number twice.
    numbers.push_back(fields.field(i).number());
  }
  return numbers;
}

const std::string kTs = "google/protobuf/timestamp.proto";

TEST(AnalysisRegistryTest, Files) {
  const std::string p = "orrindale.api";
  const std::string go = "orrindale/api";
  // The six counts at the end of a row are positional and must agree with the rows in Types. For
  // api/behavior.proto, 5 enumerations are 3 top-level ones plus Status and RegistryKeyHive, and 9
  // messages are 8 top-level ones plus a map entry; then come 3 and 8 for the top level alone, 0
  // oneofs and 1 map. Adding a map field therefore raises both the message total and the last
  // column.
  const std::vector<SchemaFileRow> rows = {
      {"api/magic.proto", p, "proto3", go, {}, 1, 2, 1, 2, 0, 0},
      {"api/avscan.proto", p, "proto3", go, {}, 4, 2, 0, 1, 0, 0},
      {"api/capa.proto", p, "proto3", go, {}, 1, 4, 0, 4, 0, 0},
      {"api/c2.proto", p, "proto3", go, {}, 2, 4, 2, 4, 0, 0},
      {"api/entropy.proto", p, "proto3", go, {}, 0, 1, 0, 1, 0, 0},
      {"api/entrypoint.proto", p, "proto3", go, {}, 1, 2, 1, 2, 0, 0},
      {"api/coverage.proto",
       p,
       "proto3",
       go,
       {"api/identifier.proto", kTs},
       1,
       3,
       1,
       3,
       0,
       0},
      {"api/behavior.proto",
       p,
       "proto3",
       go,
       {"api/identifier.proto", "api/c2.proto", kTs, "api/auth.proto"},
       5,
       9,
       3,
       8,
       0,
       1},
      {"api/malware_index.proto",
       p,
       "proto3",
       go,
       {"api/avscan.proto", kTs},
       1,
       3,
       0,
       2,
       0,
       0},
      {"api/metadata.proto",
       p,
       "proto3",
       go,
       {"api/avscan.proto",
        "api/pefile.proto",
        "api/behavior.proto",
        "api/entropy.proto",
        "api/entrypoint.proto",
        "api/magic.proto",
        "api/c2.proto",
        "api/elf/elf.proto",
        "api/imphash/imphash.proto",
        "api/macho/macho.proto",
        "api/unpacker.proto",
        "api/x509.proto",
        "api/opswat.proto",
        "api/xor_content.proto",
        "api/sparsegram.proto",
        kTs,
        "api/identifier.proto",
        "api/asset.proto",
        "api/capa.proto",
        "api/url.proto",
        "api/malware_index.proto"},
       4,
       26,
       3,
       20,
       0,
       5},
      {"api/pefile.proto", p, "proto3", go, {kTs}, 1, 9, 1, 8, 1, 0},
      {"api/x509.proto", p, "proto3", go, {kTs}, 1, 1, 1, 1, 0, 0},
      {"api/opswat.proto", p, "proto3", go, {kTs}, 2, 3, 2, 3, 0, 0},
      {"api/unpacker.proto",
       p,
       "proto3",
       go,
       {"api/identifier.proto"},
       1,
       2,
       1,
       1,
       0,
       0},
      {"api/xor_content.proto", p, "proto3", go, {}, 0, 2, 0, 2, 0, 0},
      {"api/sparsegram.proto", p, "proto3", go, {}, 0, 1, 0, 1, 0, 0},
      {"api/url.proto", p, "proto3", go, {}, 0, 1, 0, 1, 0, 0},
  };
  for (const auto& row : rows) ExpectSchemaFile(row);
}

TEST(AnalysisRegistryTest, Types) {
  const std::string p = "orrindale.api.";
  // An index path gives the position at each nesting level, counted separately for messages and
  // enumerations. That is why AVResult.Detection and AVResult.Engine are both {0, 0}. A type
  // inserted in the middle of a schema file shifts the paths of its later siblings and of whatever
  // they contain. Nested message counts include generated map entries, so Detonation has 1
  // although it has no hand-written nested message.
  const std::vector<TypeRow> rows = {
      // api/magic.proto
      {.full_name = p + "MagicNumber", .index_path = {0}, .values = 70},
      {.full_name = p + "Magic", .index_path = {0}, .fields = 1},
      {.full_name = p + "MagicYara", .index_path = {1}, .fields = 3},
      // api/avscan.proto
      {.full_name = p + "AVResult",
       .index_path = {0},
       .fields = 4,
       .nested_messages = 1,
       .nested_enums = 4},
      {.full_name = p + "AVResult.Detection",
       .index_path = {0, 0},
       .fields = 2},
      {.full_name = p + "AVResult.Engine", .index_path = {0, 0}, .values = 5},
      {.full_name = p + "AVResult.Verdict", .index_path = {0, 1}, .values = 7},
      {.full_name = p + "AVResult.DetectionType",
       .index_path = {0, 2},
       .values = 16},
      {.full_name = p + "AVResult.DetectionSeverity",
       .index_path = {0, 3},
       .values = 5},
      // api/capa.proto
      {.full_name = p + "MBC", .index_path = {0}, .fields = 5},
      {.full_name = p + "Attack", .index_path = {1}, .fields = 5},
      {.full_name = p + "Capability", .index_path = {2}, .fields = 3},
      {.full_name = p + "Capa",
       .index_path = {3},
       .fields = 3,
       .nested_enums = 1},
      {.full_name = p + "Capa.CapaFileState",
       .index_path = {3, 0},
       .values = 10},
      // api/c2.proto
      {.full_name = p + "NetworkIndicatorSource",
       .index_path = {0},
       .values = 4},
      {.full_name = p + "TransportProtocol", .index_path = {1}, .values = 3},
      {.full_name = p + "Hostname", .index_path = {0}, .fields = 4},
      {.full_name = p + "IpAddress", .index_path = {1}, .fields = 1},
      {.full_name = p + "Connection", .index_path = {2}, .fields = 6},
      {.full_name = p + "C2", .index_path = {3}, .fields = 5},
      // api/entropy.proto, api/entrypoint.proto
      {.full_name = p + "Entropy", .index_path = {0}, .fields = 1},
      {.full_name = p + "EntryPointFileType", .index_path = {0}, .values = 4},
      {.full_name = p + "EntryPointCode", .index_path = {0}, .fields = 1},
      {.full_name = p + "EntryPoint", .index_path = {1}, .fields = 2},
      // api/coverage.proto
      {.full_name = p + "CoverageRange", .index_path = {0}, .values = 3},
      {.full_name = p + "Coverage", .index_path = {0}, .fields = 7},
      {.full_name = p + "EnvironmentSelectionFractions",
       .index_path = {1},
       .fields = 2},
      {.full_name = p + "Fraction", .index_path = {2}, .fields = 2},
      // api/behavior.proto
      {.full_name = p + "Action", .index_path = {0}, .values = 4},
      {.full_name = p + "Detonator", .index_path = {1}, .values = 3},
      {.full_name = p + "DetonationPlan", .index_path = {2}, .values = 3},
      {.full_name = p + "TriageReport", .index_path = {0}, .fields = 2},
      {.full_name = p + "NetworkReport", .index_path = {1}, .fields = 1},
      {.full_name = p + "Detonation",
       .index_path = {2},
       .fields = 22,
       .nested_messages = 1},
      {.full_name = p + "DetonationRecord",
       .index_path = {3},
       .fields = 4,
       .nested_enums = 1},
      {.full_name = p + "DetonationRecord.Status",
       .index_path = {3, 0},
       .values = 7},
      {.full_name = p + "FileAction", .index_path = {4}, .fields = 2},
      {.full_name = p + "RegistryKeyAction",
       .index_path = {5},
       .fields = 3,
       .nested_enums = 1},
      {.full_name = p + "RegistryKeyAction.RegistryKeyHive",
       .index_path = {5, 0},
       .values = 7},
      {.full_name = p + "MitreAttackTTP", .index_path = {6}, .fields = 2},
      {.full_name = p + "Detection", .index_path = {7}, .fields = 1},
      // api/malware_index.proto
      {.full_name = p + "VantrelModelResult",
       .index_path = {0},
       .fields = 6,
       .nested_messages = 1},
      {.full_name = p + "VantrelModelResult.ModelScore",
       .index_path = {0, 0},
       .fields = 4},
      {.full_name = p + "MalwareIndexResult",
       .index_path = {1},
       .fields = 7,
       .nested_enums = 1},
      {.full_name = p + "MalwareIndexResult.ProbabilityBucket",
       .index_path = {1, 0},
       .values = 5},
      // api/metadata.proto
      {.full_name = p + "MetadataScanner", .index_path = {0}, .values = 23},
      {.full_name = p + "DNS_Record_Action", .index_path = {1}, .values = 3},
      {.full_name = p + "DNSRecordType", .index_path = {2}, .values = 4},
      {.full_name = p + "ScannerVersion", .index_path = {0}, .fields = 1},
      {.full_name = p + "ExtractedMetadata",
       .index_path = {1},
       .fields = 70,
       .nested_messages = 0},
      {.full_name = p + "ExtractedMetadatas",
       .index_path = {2},
       .fields = 1,
       .nested_messages = 1},
      {.full_name = p + "AllMetadataForObject", .index_path = {3}, .fields = 7},
      {.full_name = p + "AllMetadataForObjects",
       .index_path = {4},
       .fields = 1,
       .nested_messages = 1},
      {.full_name = p + "PEFile", .index_path = {5}, .fields = 4},
      {.full_name = p + "Tlsh", .index_path = {6}, .fields = 1},
      {.full_name = p + "HostnamesMetadata",
       .index_path = {7},
       .fields = 1,
       .nested_messages = 1},
      {.full_name = p + "HostnameMetadata", .index_path = {8}, .fields = 4},
      {.full_name = p + "HostnamesIPs",
       .index_path = {9},
       .fields = 1,
       .nested_messages = 1},
      {.full_name = p + "HostIPList", .index_path = {10}, .fields = 1},
      {.full_name = p + "HostIP", .index_path = {11}, .fields = 2},
      {.full_name = p + "IPsHostnames",
       .index_path = {12},
       .fields = 1,
       .nested_messages = 1},
      {.full_name = p + "IPHostList", .index_path = {13}, .fields = 1},
      {.full_name = p + "IPHost", .index_path = {14}, .fields = 2},
      {.full_name = p + "HostnameList", .index_path = {15}, .fields = 1},
      {.full_name = p + "FullDNSHistory", .index_path = {16}, .fields = 2},
      {.full_name = p + "DNSHistory",
       .index_path = {17},
       .fields = 4,
       .nested_messages = 1},
      {.full_name = p + "DNSHistory.DNSPing",
       .index_path = {17, 0},
       .fields = 2},
      {.full_name = p + "DNSLookupResult",
       .index_path = {18},
       .fields = 5,
       .nested_enums = 1},
      {.full_name = p + "DNSLookupResult.Status",
       .index_path = {18, 0},
       .values = 7},
      {.full_name = p + "IPAddressMetadata", .index_path = {19}, .fields = 0},
      // api/pefile.proto
      {.full_name = p + "PEFileState", .index_path = {0}, .values = 4},
      {.full_name = p + "PEStruct",
       .index_path = {0},
       .fields = 2,
       .nested_messages = 1},
      {.full_name = p + "PEStruct.Line",
       .index_path = {0, 0},
       .fields = 7,
       .oneofs = 1},
      {.full_name = p + "Import", .index_path = {1}, .fields = 2},
      {.full_name = p + "Export", .index_path = {2}, .fields = 1},
      {.full_name = p + "PESection", .index_path = {3}, .fields = 10},
      {.full_name = p + "FileInfo", .index_path = {4}, .fields = 10},
      {.full_name = p + "ResourceCount", .index_path = {5}, .fields = 2},
      {.full_name = p + "LanguageCount", .index_path = {6}, .fields = 2},
      {.full_name = p + "PEFileMetadata", .index_path = {7}, .fields = 22},
      // api/x509.proto, api/opswat.proto
      {.full_name = p + "PKCS7VerificationResult",
       .index_path = {0},
       .values = 4},
      {.full_name = p + "X509Certificate", .index_path = {0}, .fields = 5},
      {.full_name = p + "OpswatAnalysisSource", .index_path = {0}, .values = 3},
      {.full_name = p + "ProcessingResult", .index_path = {1}, .values = 21},
      {.full_name = p + "ScanDetailEntry", .index_path = {0}, .fields = 5},
      {.full_name = p + "OpswatAnalysisResults",
       .index_path = {1},
       .fields = 4},
      {.full_name = p + "OpswatAnalysisAsyncResults",
       .index_path = {2},
       .fields = 4},
      // api/unpacker.proto, api/xor_content.proto, api/sparsegram.proto,
      // api/url.proto
      {.full_name = p + "ObjectUnpackerState", .index_path = {0}, .values = 4},
      {.full_name = p + "Unpacker",
       .index_path = {0},
       .fields = 2,
       .nested_messages = 1},
      {.full_name = p + "Unpacker.UnpackedObject",
       .index_path = {0, 0},
       .fields = 2},
      {.full_name = p + "XORContent", .index_path = {0}, .fields = 1},
      {.full_name = p + "XORMatch", .index_path = {1}, .fields = 4},
      {.full_name = p + "Sparsegrams", .index_path = {0}, .fields = 1},
      {.full_name = p + "URLs", .index_path = {0}, .fields = 1},
  };
  for (const auto& row : rows) ExpectType(row);
}

TEST(AnalysisRegistryTest, EnumerationTables) {
  // A sample holds the position in the declaration, the value name and its number, in that order.
  // Samples are picked values, not whole tables; the number of values per enumeration is checked
  // in Types.
  struct Row {
    std::string name;
    std::vector<Declared> samples;
  };
  // Position and number are separate facts and often differ. TCP is declared at position 2 with
  // number 6, and ENTRYPOINT_SCANNER sits at position 12 with number 25, ahead of
  // MAGIC_YARA_SCANNER at 13 with number 15. Reordering a declaration keeps the wire format but
  // breaks these rows; changing a number breaks the wire format as well.
  const std::vector<Row> rows = {
      {"MagicNumber",
       {{0, "MAGIC_NUMBER_UNKNOWN", 0},
        {7, "SEVENZ", 7},
        {24, "ELF", 24},
        {27, "MACHO", 27},
        {68, "THREEGP", 68},
        {69, "WASM", 69}}},
      {"AVResult.Engine", {{3, "CLAMAV", 3}, {4, "SOPHOS", 4}}},
      {"AVResult.Verdict",
       {{4, "TRANSIENT_ERROR", 4}, {6, "INFECTED_IGNORED", 6}}},
      {"AVResult.DetectionType",
       {{7, "ATTACHMENT", 7},
        {10, "PHISHING_URL", 10},
        {15, "RISKWARE_HOST", 15}}},
      {"AVResult.DetectionSeverity", {{1, "HIGH", 1}, {4, "INFORMATIONAL", 4}}},
      {"Capa.CapaFileState",
       {{1, "VALID_PE_FILE", 1}, {9, "ASSERTION_ERROR", 9}}},
      {"NetworkIndicatorSource",
       {{2, "SOURCE_ADNS", 2}, {3, "SOURCE_DETONATION", 3}}},
      {"TransportProtocol", {{1, "UDP", 17}, {2, "TCP", 6}}},
      {"EntryPointFileType", {{0, "EP_UNDETERMINED", 0}, {3, "EP_MACHO", 3}}},
      {"CoverageRange", {{2, "THIRTY_DAYS", 2}}},
      {"Action", {{3, "DELETE", 3}}},
      {"Detonator", {{2, "CAPE", 2}}},
      {"DetonationPlan", {{1, "NONE", 1}, {2, "DETONATE", 2}}},
      {"DetonationRecord.Status",
       {{0, "NOT_SPECIFIED", 0}, {6, "MAX_ATTEMPTS_EXCEEDED", 6}}},
      {"RegistryKeyAction.RegistryKeyHive", {{6, "HKEY_PERFORMANCE_DATA", 6}}},
      {"MalwareIndexResult.ProbabilityBucket",
       {{0, "PROBABILITY_UNKNOWN", 0}, {4, "PROBABILITY_LOW", 4}}},
      {"MetadataScanner",
       {{1, "MAGIC_SCANNER", 2},
        {4, "ELF_SCANNER", 6},
        {11, "ENTROPY_SCANNER", 14},
        {12, "ENTRYPOINT_SCANNER", 25},
        {13, "MAGIC_YARA_SCANNER", 15},
        {15, "BITDEFENDER_AV_SCANNER", 18},
        {17, "SOPHOS_AV_SCANNER", 26},
        {18, "XOR_SCANNER", 19},
        {22, "DUNVEX_SCANNER", 24}}},
      {"DNS_Record_Action", {{0, "DNS_UNSPECIFIED", 0}, {2, "REMOVE", 2}}},
      {"DNSRecordType", {{2, "AAAA", 2}, {3, "MX", 3}}},
      {"DNSLookupResult.Status",
       {{1, "NOERROR", 1},
        {3, "NXDOMAIN", 3},
        {4, "REFUSED", 4},
        {5, "SERVFAIL", 5}}},
      {"PEFileState", {{3, "FAILED_PE", 3}}},
      {"PKCS7VerificationResult",
       {{0, "PKCS7_VERIFICATION_RESULT_UNSPECIFIED", 0},
        {3, "UNSUPPORTED", 3}}},
      {"OpswatAnalysisSource", {{1, "METADEFENDER", 1}, {2, "VXINTEL", 2}}},
      {"ProcessingResult",
       {{0, "NO_THREAT_DETECTED", 0},
        {3, "FAILED", 3},
        {4, "WHITELISTED", 7},
        {8, "ENCRYPTED_ARCHIVE", 12},
        {19, "UNSUPPORTED_FILE_TYPE", 23},
        {20, "IN_PROGRESS", 255}}},
      {"ObjectUnpackerState", {{3, "UNPACKER_UNKNOWN", 3}}},
  };
  for (const Row& row : rows) {
    ExpectEnumTable(
        {.full_name = "orrindale.api." + row.name, .samples = row.samples});
  }

  // The file types run from 0 to 69 without a gap, in declaration order.
  const pb::EnumDescriptor* magic = MagicNumber_descriptor();
  // With the 70 values counted in Types this makes 70 the first number without a name.
  // EnumerationText and WireRoundTrips use 70 as their unnamed file type, so a new file type at
  // the end means changing those tests too.
  for (int i = 0; i < magic->value_count(); ++i) {
    EXPECT_EQ(magic->value(i)->number(), i) << magic->value(i)->name();
  }
}

// Reserved numbers, as the descriptors hold them: message ranges end one
// past the last number, enumeration ranges at it.
TEST(AnalysisRegistryTest, ReservedNumbers) {
  using Ranges = std::vector<std::pair<int, int>>;
  // A pair is {first, one past last}, so {3, 4} reserves just number 3. Neighbouring reservations
  // stay separate as declared: ExtractedMetadata lists {7, 8} and {8, 9}, not {7, 9}. An empty
  // list asserts that nothing is reserved, which is not the same as having no gaps: Connection
  // leaves number 4 unused without reserving it.
  const std::vector<std::pair<std::string, Ranges>> messages = {
      {"Hostname", {{3, 4}}},
      {"IpAddress", {{3, 4}}},
      {"Coverage", {{8, 9}, {12, 13}}},
      {"Detonation", {{1, 2}, {3, 4}}},
      {"MalwareIndexResult", {{4, 5}}},
      {"ScannerVersion", {{5, 6}}},
      {"ExtractedMetadata", {{7, 8}, {8, 9}, {28, 29}}},
      {"VantrelModelResult", {}},
      {"Connection", {}},
      {"MachoFileHeader", {}},
  };
  for (const auto& [name, want] : messages) {
    SCOPED_TRACE(name);
    const pb::Descriptor* d =
        Pool()->FindMessageTypeByName("orrindale.api." + name);
    // This type lives in the macho subpackage, so the lookup above cannot serve it and its result
    // is replaced here. The null check has to come after this step for that reason.
    if (name == "MachoFileHeader") {
      d = Pool()->FindMessageTypeByName("orrindale.api.macho." + name);
    }
    ASSERT_NE(d, nullptr);
    Ranges got;
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      got.emplace_back(d->reserved_range(i)->start, d->reserved_range(i)->end);
    }
    // The comparison covers order and count as well as the bounds, so an extra reservation fails
    // just like a lost one.
    EXPECT_EQ(got, want);
    // Reservations in these messages are by number alone; no old field name is blocked from reuse.
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
  const pb::EnumDescriptor* scanner = MetadataScanner_descriptor();
  // An ASSERT is needed because the next two lines index range 0, which must exist. Both bounds
  // are 17 since enumeration ranges are inclusive, so a single number has equal start and end.
  ASSERT_EQ(scanner->reserved_range_count(), 1);
  EXPECT_EQ(scanner->reserved_range(0)->start, 17);
  EXPECT_EQ(scanner->reserved_range(0)->end, 17);
}

// The only deprecated fields of these files: the Kaspersky group and the
// data id of an OPSWAT result.
TEST(AnalysisRegistryTest, DeprecatedFields) {
  const std::set<std::string> want = {
      "orrindale.api.ExtractedMetadata.kaspersky",
      "orrindale.api.ExtractedMetadata.kaspersky_version",
      "orrindale.api.ExtractedMetadata.kaspersky_last_updated_time",
      "orrindale.api.OpswatAnalysisResults.data_id"};
  std::set<std::string> got;
  // The list names the same 17 schema files as the rows in Files. A new schema file has to be
  // added in both places, or its fields go unchecked here.
  for (const char* path :
       {"api/magic.proto", "api/avscan.proto", "api/capa.proto", "api/c2.proto",
        "api/entropy.proto", "api/entrypoint.proto", "api/coverage.proto",
        "api/behavior.proto", "api/malware_index.proto", "api/metadata.proto",
        "api/pefile.proto", "api/x509.proto", "api/opswat.proto",
        "api/unpacker.proto", "api/xor_content.proto", "api/sparsegram.proto",
        "api/url.proto"}) {
    const pb::FileDescriptor* file = Pool()->FindFileByName(path);
    // The file pointer is handed on to AllMessages, so an unknown path must end the test here.
    ASSERT_NE(file, nullptr) << path;
    for (const pb::Descriptor* d : AllMessages(file)) {
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        // The options are copied because the descriptor's own are constant and shared. Once the
        // deprecated flag is cleared from the copy, a size of 0 bytes proves that the field
        // carries no other option; an added option of another kind fails this check and is
        // reported with the field's name.
        pb::FieldOptions options = f->options();
        options.clear_deprecated();
        EXPECT_EQ(options.ByteSizeLong(), 0u) << f->full_name();
        if (f->options().deprecated()) got.insert(f->full_name());
      }
    }
  }
  // Comparing whole sets catches both directions: a newly deprecated field and one that has lost
  // its flag.
  EXPECT_EQ(got, want);
}

// The unpacker state enumeration and the frontend message of the same short
// name are different types under different full names.
TEST(AnalysisRegistryTest, UnpackerStateNamesake) {
  // The pool keeps messages and enumerations under one set of full names, but the two lookups
  // filter by kind. The enumeration lookup must succeed and the message lookup for the same name
  // must give null.
  EXPECT_NE(Pool()->FindEnumTypeByName("orrindale.api.ObjectUnpackerState"),
            nullptr);
  EXPECT_EQ(Pool()->FindMessageTypeByName("orrindale.api.ObjectUnpackerState"),
            nullptr);
  EXPECT_EQ(Pool()->FindEnumTypeByName(
                "orrindale.plinthwork.frontend.api.ObjectUnpackerState"),
            nullptr);
  EXPECT_EQ(
      Pool()->FindMessageTypeByName("orrindale.api.Detection")->full_name(),
      "orrindale.api.Detection");
  // Each type in the pool has one descriptor, so comparing addresses compares types. The top-level
  // Detection, with 1 field, is not the Detection nested in AVResult, with 2.
  EXPECT_NE(Pool()->FindMessageTypeByName("orrindale.api.Detection"),
            AVResult::Detection::descriptor());
}

TEST(AnalysisRegistryTest, EnumerationText) {
  EXPECT_EQ(EnumText(SEVENZ), "SEVENZ");
  EXPECT_EQ(EnumText(THREEGP), "THREEGP");
  // Proto3 enumerations are open, so a number without a name is a legal value and the cast is well
  // defined. EnumText falls back to the decimal number for it.
  EXPECT_EQ(EnumText(static_cast<MagicNumber>(70)), "70");
  // 17 is the reserved number of this enumeration and 1 on the next line is a gap in it.
  // MAGIC_SCANNER stands at position 1 but has number 2, so a result of "1" also shows that the
  // text is looked up by number and not by position.
  EXPECT_EQ(EnumText(static_cast<MetadataScanner>(17)), "17");
  EXPECT_EQ(EnumText(static_cast<MetadataScanner>(1)), "1");
  EXPECT_EQ(EnumText(static_cast<ProcessingResult>(11)), "11");
  EXPECT_EQ(EnumText(static_cast<EntryPointFileType>(9)), "9");
  EXPECT_EQ(EnumText(static_cast<Detonator>(3)), "3");
  EXPECT_EQ(EnumText(TCP), "TCP");
  EXPECT_EQ(EnumText(NONE), "NONE");
  // Value initialization gives 0, which is the number of NOT_SPECIFIED.
  EXPECT_EQ(EnumText(DetonationRecord::Status()), "NOT_SPECIFIED");
}

// Bytes that a message decodes, then encodes again unchanged, with the text
// form of the decoded message. Numbers without a declaration stay with the
// message as unknown fields, unnamed enumeration numbers in their field.
TEST(AnalysisRegistryTest, WireRoundTrips) {
  // The wire member is lowercase hex without spaces. The same string is the input and the expected
  // output, so a case must already be in the order the encoder writes.
  struct Case {
    std::string type;
    std::string wire;
    std::string text;
  };
  // A tag is the field number times 8 plus the wire type. "0845" is field 1 as a varint with 0x45
  // = 69, WASM, and "e00105" is tag 224, field 28, with 5. Unknown fields are written after the
  // known ones whatever their number, so the Coverage case puts field 11 (0x58) before field 8
  // (0x40). An unknown field keeps a zero, as in "7:0", while a declared one would drop it.
  // ScanDetailEntry 4 has no name, although position 4 of ProcessingResult is WHITELISTED, number
  // 7.
  const std::vector<Case> cases = {
      {"Magic", "0845", "magic_number:WASM"},
      {"Magic", "0846", "magic_number:70"},
      {"Magic", "", ""},
      {"AVResult", "2200", "detections:{}"},
      {"Hostname", "0a01681a03616263", "hostname:\"h\" 3:\"abc\""},
      {"IpAddress", "1a0161", "3:\"a\""},
      {"Connection", "3806", "trans_protocol:TCP"},
      {"Connection", "3811", "trans_protocol:UDP"},
      {"Coverage", "58024001", "new_assets:2 8:1"},
      {"Coverage", "6001", "12:1"},
      {"Detonation", "08011a0161", "1:1 3:\"a\""},
      {"Detonation", "4803", "detonator:3"},
      {"EntryPoint", "0809", "type:9"},
      {"ExtractedMetadata", "3800e00105", "7:0 28:5"},
      {"ScannerVersion", "08022807", "version:2 5:7"},
      {"MalwareIndexResult", "28092001", "probability_bucket:9 4:1"},
      {"VantrelModelResult", "0d0000803f", "1:0x3f800000"},
      {"DNSLookupResult", "1805", "status:SERVFAIL"},
      {"DNSHistory", "1003", "type:MX"},
      {"ScanDetailEntry", "20ff01", "scan_all_result:IN_PROGRESS"},
      {"ScanDetailEntry", "2004", "scan_all_result:4"},
      {"OpswatAnalysisResults", "120178", "data_id:\"x\""},
      {"PEFileMetadata",
       "9801"
       "07",
       "state:7"},
      {"IPAddressMetadata", "", ""},
      {"IPAddressMetadata", "0801", "1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.wire);
    // The message is built by name through reflection, so one loop can serve all the types in the
    // table.
    std::unique_ptr<pb::Message> m = NewMessage("orrindale.api." + c.type);
    // NewMessage returns null for a misspelled type, and the next line would dereference it.
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->ParseFromString(Unhex(c.wire)));
    // Equality here shows that nothing was dropped, including undeclared fields and unnamed
    // enumeration numbers. A program built on an older schema can thus pass on data that it does
    // not know.
    EXPECT_EQ(Hex(m->SerializeAsString()), c.wire);
    EXPECT_EQ(TextForm(*m), c.text);
  }
}

// Encoding follows the field numbers; the text form follows declaration
// order where the two differ.
TEST(AnalysisRegistryTest, OutOfOrderFields) {
  // dest_ip is set but left empty. Touching it through its mutable accessor is enough to give it
  // presence, so it is encoded and prints as "dest_ip:{}".
  Connection conn;
  conn.mutable_hostname()->set_hostname("h");
  conn.set_src_port(80);
  conn.mutable_src_ip()->set_ip("10.0.0.1");
  conn.mutable_dest_ip();
  conn.set_dest_port(443);
  conn.set_trans_protocol(TCP);
  EXPECT_EQ(WireNumbers(conn.SerializeAsString()),
            (std::vector<int>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(TextForm(conn),
            "hostname:{hostname:\"h\"} src_ip:{ip:\"10.0.0.1\"} src_port:80 "
            "dest_ip:{} dest_port:443 trans_protocol:TCP");

  // The uninteresting addresses are declared second but have number 5, tag 0x2a, so their bytes
  // come last. Hostnames are number 2 (0x12) and private hostnames number 4 (0x22). The private
  // hostname is an empty element and still takes two bytes, a tag and a zero length.
  C2 c2;
  c2.add_ip_addresses()->set_ip("a");
  c2.add_uninteresting_ip_addresses()->set_ip("b");
  c2.add_hostnames()->set_hostname("c");
  c2.add_private_hostnames();
  EXPECT_EQ(Hex(c2.SerializeAsString()),
            "0a030a0161"
            "12030a0163"
            "2200"
            "2a030a0162");
  EXPECT_EQ(TextForm(c2),
            "ip_addresses:{ip:\"a\"} uninteresting_ip_addresses:{ip:\"b\"} "
            "hostnames:{hostname:\"c\"} private_hostnames:{}");

  // All 7 fields are set. covered_assets is declared first but has number 10 (tag 0x50), while
  // new_yara_rules prints third and is encoded first as number 5 (tag 0x2a). The skipped numbers 8
  // and 12 are the reserved ones.
  Coverage coverage;
  coverage.set_covered_assets(3);
  coverage.set_new_assets(4);
  coverage.mutable_new_yara_rules()->set_numerator(1);
  coverage.mutable_objects_received();
  coverage.mutable_av_verdicts_processed();
  coverage.add_error_env_id();
  coverage.mutable_calculated_time()->set_seconds(1);
  EXPECT_EQ(Hex(coverage.SerializeAsString()),
            "2a020801"
            "3a00"
            "4a00"
            "5003"
            "5804"
            "6a00"
            "72020801");
  EXPECT_EQ(TextForm(coverage),
            "covered_assets:3 new_assets:4 new_yara_rules:{numerator:1} "
            "objects_received:{} av_verdicts_processed:{} error_env_id:{} "
            "calculated_time:{seconds:1}");

  // probability_bucket has number 5 and prints ahead of model_id, number 3. The score 0.5 is a
  // 32-bit float, 0x3f000000, stored low byte first after tag 0x15. It is exactly representable,
  // so its text has no rounding noise.
  MalwareIndexResult score;
  score.add_labels("x");
  score.set_confidence_score(0.5);
  score.set_probability_bucket(MalwareIndexResult::PROBABILITY_HIGH);
  score.set_model_id(7);
  score.mutable_last_update()->set_seconds(1);
  score.set_severity(AVResult::HIGH);
  // The history field holds messages of its own type. The entry is encoded as an ordinary
  // submessage: tag 0x42, length 3, then the inner label "y".
  score.add_result_history()->add_labels("y");
  EXPECT_EQ(Hex(score.SerializeAsString()),
            "0a0178"
            "150000003f"
            "1807"
            "2802"
            "32020801"
            "3801"
            "42030a0179");
  EXPECT_EQ(
      TextForm(score),
      "labels:\"x\" confidence_score:0.5 probability_bucket:PROBABILITY_HIGH "
      "model_id:7 last_update:{seconds:1} severity:HIGH "
      "result_history:{labels:\"y\"}");
  MalwareIndexResult back;
  ASSERT_TRUE(back.ParseFromString(score.SerializeAsString()));
  // The size is asserted because the next line reads element 0, which must exist.
  ASSERT_EQ(back.result_history_size(), 1);
  EXPECT_EQ(back.result_history(0).labels(0), "y");

  // The setters run in an order that matches neither output, which shows that call order has no
  // effect. Numbers above 15 need a two-byte tag: "9801" is 152, or field 19 as a varint, and
  // "a201" is 162, or field 20 with a length. state prints first because it is declared first.
  PEFileMetadata pe;
  pe.set_error("e");
  pe.set_rich_header_hash("r");
  pe.set_imphash("i");
  pe.set_state(PE_FILE_VALID);
  EXPECT_EQ(Hex(pe.SerializeAsString()),
            "420169"
            "980101"
            "a2010165"
            "aa010172");
  EXPECT_EQ(
      TextForm(pe),
      "state:PE_FILE_VALID imphash:\"i\" rich_header_hash:\"r\" error:\"e\"");
}

TEST(AnalysisRegistryTest, ExtractedMetadataGroups) {
  ExtractedMetadata c2_group;
  // A group is a result, its scanner version and its update time. Calling the mutable accessors
  // without setting anything is enough to encode them as empty messages. The numbers of a group
  // need not be adjacent: here they are 5, 6 and 27 (tag "da01", 218).
  c2_group.mutable_c2();
  c2_group.mutable_c2_version();
  c2_group.mutable_c2_last_updated_time();
  EXPECT_EQ(Hex(c2_group.SerializeAsString()),
            "2a00"
            "3200"
            "da0100");
  EXPECT_EQ(TextForm(c2_group), "c2:{} c2_version:{} c2_last_updated_time:{}");

  // Every field set: all 70 are encoded, in number order.
  ExtractedMetadata all;
  const pb::Reflection* r = all.GetReflection();
  const pb::Descriptor* d = all.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // The repeated test has to come first, since a repeated message field also has the message
    // type and the singular accessor MutableMessage is a fatal error on it.
    if (f->is_repeated()) {
      // One empty element is added per repeated field, so such a field shows up exactly once in
      // the encoded numbers.
      r->AddMessage(&all, f);
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      r->MutableMessage(&all, f);
    } else {
      // SetEnumValue is fatal on a field of another type. If a plain scalar field joins this
      // message, the assertion stops the test with that field's name and a branch for it is
      // needed.
      ASSERT_EQ(f->cpp_type(), pb::FieldDescriptor::CPPTYPE_ENUM) << f->name();
      // The value must not be 0, because a zero would be left out of the bytes and the count below
      // would fall short. It need not have a name, since open enumerations accept unnamed numbers.
      r->SetEnumValue(&all, f, 1);
    }
  }
  std::vector<int> numbers = WireNumbers(all.SerializeAsString());
  // front() and back() below are undefined on an empty vector, so the size is asserted rather than
  // expected.
  ASSERT_EQ(numbers.size(), 70u);
  for (size_t i = 1; i < numbers.size(); ++i)
    EXPECT_LT(numbers[i - 1], numbers[i]);
  // The checks together fix the whole numbering. 70 strictly rising numbers from 1 to 73 without
  // 7, 8 and 28 leave no other gap, as 73 - 3 = 70. A new field at 74 changes the field count,
  // this size and the last number.
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_EQ(numbers.back(), 73);
  for (int reserved : {7, 8, 28}) {
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), reserved), 0)
        << reserved;
  }

  // The deprecated Kaspersky group travels like the others.
  ExtractedMetadata kaspersky;
  // The tags are two bytes long: "e202" is 98 + 2 * 128 = 354, which is field 44 with a length,
  // and "ea02" is 362, field 45. JSON renames the fields to lower camel case, while the text form
  // keeps the schema names.
  kaspersky.mutable_kaspersky()->set_engine(AVResult::KASPERSKY);
  kaspersky.mutable_kaspersky_version()->set_version(2);
  EXPECT_EQ(Hex(kaspersky.SerializeAsString()),
            "e2020208"
            "01"
            "ea02020802");
  EXPECT_EQ(
      Json(kaspersky),
      R"({"kaspersky":{"engine":"KASPERSKY"},"kasperskyVersion":{"version":2}})");
  EXPECT_EQ(TextForm(kaspersky),
            "kaspersky:{engine:KASPERSKY} kaspersky_version:{version:2}");
}

TEST(AnalysisRegistryTest, Maps) {
  // Entries print sorted by key, each with both key and value.
  Detonation det;
  (*det.mutable_raw_triage_reports())["b"] = "2";
  (*det.mutable_raw_triage_reports())["a"] = "";
  // Iteration order of a protobuf map is unspecified, so the printer has to sort for stable
  // output. The keys go in as "b" then "a" to show that insertion order does not leak through.
  EXPECT_EQ(TextForm(det),
            "raw_triage_reports:{key:\"a\" value:\"\"} "
            "raw_triage_reports:{key:\"b\" value:\"2\"}");

  // The bytes are written by hand because the encoder would not produce these entries itself: it
  // writes both key and value and a key once.
  struct Case {
    std::string name;
    std::string wire;
    std::string text;
  };
  // HostnamesIPs: map<string, HostIPList> hostnames_ips = 1.
  const std::vector<Case> cases = {
      {"entry without a value", "0a030a0168",
       "hostnames_ips:{key:\"h\" value:{}}"},
      {"entry without a key", "0a0412020a00",
       "hostnames_ips:{key:\"\" value:{host_ips:{}}}"},
      {"last value wins",
       "0a050a01681200"
       "0a0a0a01681205"
       "0a030a0178",
       "hostnames_ips:{key:\"h\" value:{host_ips:{ip:\"x\"}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostnamesIPs m;
    ASSERT_TRUE(m.ParseFromString(Unhex(c.wire)));
    // Each input must leave one entry. In the last case two entries on the wire share the key "h";
    // the first is 5 bytes with an empty value, the second 10 bytes with the address "x", and the
    // later one is what remains.
    EXPECT_EQ(m.hostnames_ips_size(), 1);
    // A half of an entry that is absent on the wire reads as its default, an empty key or an empty
    // message, and is still printed.
    EXPECT_EQ(TextForm(m), c.text);
  }

  // Map entries are nested messages with key 1 and value 2.
  ExtractedMetadatas many;
  (*many.mutable_extracted_metadata())["k"].mutable_tlsh()->set_tlsh("t");
  // Lengths nest from the inside out. The inner message is 3 bytes, its two-byte tag and length
  // byte make 6, and the key (3) plus the value's tag and length (2) plus 6 give 11, or 0x0b.
  // "9a01" is 154, field 19.
  EXPECT_EQ(Hex(many.SerializeAsString()),
            "0a0b"
            "0a016b"
            "1206"
            "9a0103"
            "0a0174");
  const pb::Descriptor* entry =
      ExtractedMetadatas::descriptor()->nested_type(0);
  EXPECT_EQ(entry->name(), "ExtractedMetadataEntry");
  EXPECT_TRUE(entry->options().map_entry());
  // Entry names come from the map field's name and not from the parent's: hostnames_ips becomes
  // HostnamesIpsEntry, although the parent is HostnamesIPs. Renaming a map field therefore also
  // renames its entry type.
  const std::vector<std::pair<const pb::Descriptor*, std::string>> entries = {
      {AllMetadataForObjects::descriptor(), "AllMetadataForObjectEntry"},
      {HostnamesMetadata::descriptor(), "HostnamesMetadataEntry"},
      {HostnamesIPs::descriptor(), "HostnamesIpsEntry"},
      {IPsHostnames::descriptor(), "IpsHostnamesEntry"},
      {Detonation::descriptor(), "RawTriageReportsEntry"},
  };
  for (const auto& [parent, name] : entries) {
    // Reading nested type 0 is valid just when one exists. The exact count of 1 also shows that
    // the map entry is the parent's sole nested message.
    ASSERT_EQ(parent->nested_type_count(), 1) << parent->name();
    EXPECT_EQ(parent->nested_type(0)->name(), name);
    EXPECT_TRUE(parent->nested_type(0)->options().map_entry());
  }
}

// A set oneof member is encoded even at its zero value; setting another
// member clears it.
TEST(AnalysisRegistryTest, PeLineOneof) {
  struct Case {
    std::string name;
    PEStruct::Line line;
    std::string want;
  };
  // The messages are filled through setters on elements made in advance. The size must match the
  // highest index used below plus one.
  std::vector<Case> cases(5);
  cases[0].name = "number zero";
  // Outside a oneof a zero number would give no bytes. Here the choice of member is itself
  // information, so tag 0x20, field 4, is written with the value 0.
  cases[0].line.set_number(0);
  cases[0].want = "2000";
  cases[1].name = "empty bytes";
  cases[1].line.set_bytes("");
  cases[1].want = "3a00";
  cases[2].name = "invalid time replaces timestamp";
  cases[2].line.mutable_timestamp()->set_seconds(5);
  // This setter drops the timestamp that was chosen a line earlier, so the bytes hold field 6
  // (0x30) with 9 and no field 5 (0x2a).
  cases[2].line.set_invalid_time(9);
  cases[2].want = "3009";
  cases[3].name = "no value";
  // name and offset lie outside the oneof, so setting them selects no value and the line reports
  // VALUE_NOT_SET.
  cases[3].line.set_name("n");
  cases[3].line.set_offset(2);
  cases[3].want =
      "0a016e"
      "1802";
  cases[4].name = "timestamp at the epoch";
  // Taking the mutable pointer selects the member. An empty timestamp means zero seconds, so this
  // line has a time, unlike one where no value is set.
  cases[4].line.mutable_timestamp();
  cases[4].want = "2a00";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.line.SerializeAsString()), c.want);
    PEStruct::Line back;
    ASSERT_TRUE(back.ParseFromString(c.line.SerializeAsString()));
    // Comparing the case is necessary because values alone do not tell a chosen zero from no
    // choice: number() returns 0 in both situations.
    EXPECT_EQ(back.value_case(), c.line.value_case());
  }
  const PEStruct::Line& none = cases[3].line;
  EXPECT_EQ(none.value_case(), PEStruct::Line::VALUE_NOT_SET);
  // Getters of members that are not selected return defaults and do not fail. Code that reads a
  // line has to look at value_case() first, or at has_timestamp() for the message member.
  EXPECT_EQ(none.number(), 0u);
  EXPECT_EQ(none.invalid_time(), 0u);
  EXPECT_EQ(none.bytes(), "");
  EXPECT_FALSE(none.has_timestamp());
  EXPECT_EQ(TextForm(cases[0].line), "number:0");
  EXPECT_EQ(TextForm(cases[2].line), "invalid_time:9");
}

// Zero values are not encoded; empty list elements and set messages are.
TEST(AnalysisRegistryTest, ZeroValuesAndEmptyElements) {
  // Setting a plain field to its zero value leaves no trace in the bytes or the JSON, so a reader
  // cannot tell it from a field that was not touched.
  Magic unknown;
  unknown.set_magic_number(MAGIC_NUMBER_UNKNOWN);
  EXPECT_EQ(unknown.SerializeAsString(), "");
  EXPECT_EQ(Json(unknown), "{}");

  Entropy entropy;
  entropy.set_shannon_entropy(0);
  EXPECT_EQ(entropy.SerializeAsString(), "");
  // 7.25 has an exact binary form, so comparing floats with == is valid after the round trip. Its
  // bits are 0x40e80000, written low byte first after tag 0x0d.
  entropy.set_shannon_entropy(7.25);
  Entropy entropy_back;
  ASSERT_TRUE(entropy_back.ParseFromString(entropy.SerializeAsString()));
  EXPECT_EQ(entropy_back.shannon_entropy(), 7.25f);
  EXPECT_EQ(Hex(entropy.SerializeAsString()), "0d0000e840");

  ScanDetailEntry clean;
  // NO_THREAT_DETECTED is number 0, so this result and an entry without any result encode to the
  // same empty bytes.
  clean.set_scan_all_result(NO_THREAT_DETECTED);
  EXPECT_EQ(clean.SerializeAsString(), "");

  EXPECT_EQ(Sparsegrams().SerializeAsString(), "");
  EXPECT_EQ(URLs().SerializeAsString(), "");
  EXPECT_EQ(XORContent().SerializeAsString(), "");

  Unpacker unpacker;
  unpacker.add_unpacked_objects()->set_filename("f");
  Unpacker unpacker_back;
  ASSERT_TRUE(unpacker_back.ParseFromString(unpacker.SerializeAsString()));
  // The state was not set before encoding. It reads back as the zero value and stays out of the
  // text form.
  EXPECT_EQ(unpacker_back.state(), OBJECT_UNPACKER_STATE_UNSPECIFIED);
  EXPECT_EQ(TextForm(unpacker_back), "unpacked_objects:{filename:\"f\"}");

  X509Certificate cert;
  cert.set_issuer("i");
  EXPECT_FALSE(cert.has_earliest_valid_time());
  EXPECT_FALSE(cert.has_latest_valid_time());
  // Message fields do have presence, unlike plain scalars. Calling this accessor marks the time as
  // set, and it is encoded as field 4 with length 0, whereas latest_valid_time stays absent.
  cert.mutable_earliest_valid_time();
  EXPECT_EQ(Hex(cert.SerializeAsString()),
            "120169"
            "2200");

  AVResult av;
  av.set_engine(AVResult::CLAMAV);
  EXPECT_EQ(Json(av), R"({"engine":"CLAMAV"})");
  av.add_detections();
  EXPECT_EQ(Hex(av.SerializeAsString()),
            "0803"
            "2200");
  AVResult av_back;
  ASSERT_TRUE(av_back.ParseFromString(av.SerializeAsString()));
  // The empty detection survives the round trip, so the number of detections can be relied on even
  // when an element holds no data.
  EXPECT_EQ(av_back.detections_size(), 1);

  EntryPoint ep;
  ep.set_type(EP_MACHO);
  // The explicit length 3 fixes how many bytes are copied, so code bytes that include zeros could
  // be given in the same way without being cut short.
  ep.add_code()->set_code(std::string("\x01\x02\x03", 3));
  ep.add_code();
  EXPECT_EQ(Hex(ep.SerializeAsString()),
            "0803"
            "12050a03010203"
            "1200");
  EntryPoint ep_back;
  ASSERT_TRUE(ep_back.ParseFromString(ep.SerializeAsString()));
  // The second, empty code element still counts. The size is asserted because element 1 is read
  // next.
  ASSERT_EQ(ep_back.code_size(), 2);
  EXPECT_EQ(ep_back.code(1).code(), "");

  Capa capa;
  // The pointer refers into capa, which owns the nested message and must outlive it.
  MBC* mbc = capa.add_capabilities()->add_mbcs();
  mbc->add_parts("a");
  // An empty string in the middle of a repeated field is encoded with length 0 and is not skipped.
  // The list comes back with 3 parts and "c" keeps its position.
  mbc->add_parts("");
  mbc->add_parts("c");
  Capa capa_back;
  ASSERT_TRUE(capa_back.ParseFromString(capa.SerializeAsString()));
  EXPECT_EQ(capa_back.capabilities(0).mbcs(0).parts_size(), 3);
  EXPECT_EQ(TextForm(capa_back),
            "capabilities:{mbcs:{parts:\"a\" parts:\"\" parts:\"c\"}}");
}

// The detonate command sends a detonation that holds only the object.
TEST(AnalysisRegistryTest, DetonationOfOneObject) {
  Detonation det;
  det.mutable_object_id()->set_sha256("ab");
  // The inner bytes are taken from the object id itself, so the expectation below does not depend
  // on the field numbers of that message.
  const std::string oid = det.object_id().SerializeAsString();
  // 0x2a is field 5 with a length. The length is built as one raw byte, which equals its varint
  // form just below 128, so this holds for a short id but not for one of 128 bytes or more.
  EXPECT_EQ(Hex(det.SerializeAsString()),
            "2a" + Hex(std::string(1, oid.size())) + Hex(oid));
  EXPECT_EQ(WireNumbers(det.SerializeAsString()), std::vector<int>{5});
  EXPECT_EQ(Json(det), R"({"objectId":{"sha256":"ab"}})");

  DetonationRecord record;
  EXPECT_EQ(record.status(), DetonationRecord::NOT_SPECIFIED);
}

TEST(AnalysisRegistryTest, SixtyFourBitJson) {
  VantrelModelResult v;
  v.set_model_id(3);
  v.add_model_scores()->set_model_id(5);
  v.set_score_override_from(6);
  v.add_score_overrides(7);
  // Protobuf JSON writes 64-bit integers as strings, because many JSON readers hold numbers as
  // doubles and lose precision above 2^53. The outer model_id is 32 bits wide and prints as 3,
  // while the one in ModelScore is 64 bits wide and prints as "5". Widening a field thus changes
  // its JSON even though small values keep their wire bytes.
  EXPECT_EQ(Json(v), R"({"modelId":3,"modelScores":[{"modelId":"5"}],)"
                     R"("scoreOverrideFrom":"6","scoreOverrides":["7"]})");
  MalwareIndexResult m;
  m.set_model_id(4);
  // Here model_id is a 32-bit field, so it is written as a bare number without quotes.
  EXPECT_EQ(Json(m), R"({"modelId":4})");
}

}  // namespace
}  // namespace orrindale::api
