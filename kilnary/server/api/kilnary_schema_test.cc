// The storage service's schema files.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kilnary/server/api/kilnary.pb.h"
#include "kilnary/server/api/object.pb.h"
#include "kilnary/server/api/pavik.pb.h"

namespace {

namespace pb = ::orrindale::kilnary::server::api;
using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FileDescriptor;

// Dependencies come back in the order of the import statements in the .proto file, so comparing
// this list checks the order of the imports as well as which ones exist.
std::vector<std::string> Imports(const FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) {
    out.push_back(file->dependency(i)->name());
  }
  return out;
}

// Each field as "name=number", in declaration order.
std::vector<std::string> Fields(const Descriptor* d) {
  std::vector<std::string> out;
  // field(i) indexes by position in the message, not by field number, so a reordering changes the
  // result even when the numbers stay the same.
  for (int i = 0; i < d->field_count(); ++i) {
    out.push_back(d->field(i)->name() + "=" +
                  std::to_string(d->field(i)->number()));
  }
  return out;
}

// Uses the default print options, under which unset fields are left out and enum values appear by
// name. The check is EXPECT_TRUE because an ASSERT macro can only be used in a function that
// returns void; after a failure the caller still gets `out` and compares it.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

TEST(KilnarySchemaTest, FilesAreRegisteredWithTheirImports) {
  struct Case {
    std::string file;
    std::vector<std::string> imports;
    // Counts top-level messages only. Nested types, such as GetPaviksResponse.Pavik, are not part
    // of this number.
    int messages;
    int enums;
    int services;
  };
  const Case cases[] = {
      {"kilnary/server/api/pavik.proto",
       {"google/protobuf/timestamp.proto", "formats/pavik/proto/pavik.proto"},
       20,
       2,
       0},
      {"kilnary/server/api/object.proto",
       {"api/identifier.proto", "formats/pavik/proto/pavik.proto",
        "kilnary/server/api/pavik.proto", "google/protobuf/timestamp.proto"},
       11,
       0,
       0},
      {"kilnary/server/api/kilnary.proto",
       {"kilnary/server/api/pavik.proto", "kilnary/server/api/object.proto",
        "google/protobuf/empty.proto"},
       0,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The generated pool knows the schema files linked into this binary, and the lookup key is the
    // path under which each file was compiled.
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    // The checks below dereference `file`, so a missing file has to end the test here, before the
    // remaining cases run.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "orrindale.kilnary.server.api");
    EXPECT_EQ(Imports(file), c.imports);
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    EXPECT_EQ(file->service_count(), c.services);
    EXPECT_EQ(file->options().go_package(), "orrindale/kilnary/server/api");
  }
}

// Renders each method as "Name(Input) Output", with "stream " before a streamed output, and
// compares the whole list at once. A method that is added, removed, renamed, moved or given
// another type therefore shows up in a single comparison.
TEST(KilnarySchemaTest, ServiceHasSixteenMethodsInOrder) {
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName(
      "orrindale.kilnary.server.api.Kilnary");
  ASSERT_NE(service, nullptr);
  // Adjacent string literals join into one entry, so a signature split over two lines still counts
  // as one method. The list holds sixteen entries in declaration order.
  const std::vector<std::string> want = {
      "PavikNotifications(PavikNotificationsRequest) stream PavikNotification",
      "CreateObject(CreateObjectRequest) ObjectMetadata",
      "DeleteObject(DeletionTicket) DeleteObjectResponse",
      "GetPavikObjects(GetPavikObjectsRequest) PavikObjects",
      "GetPaviksContainingObjects(GetPaviksContainingObjectsRequest) "
      "GetPaviksContainingObjectsResponse",
      "GetPavikKeyPack(GetPavikKeyPackRequest) GetPavikKeyPackResponse",
      "GetDeletionTicket(GetDeletionTicketRequest) DeletionTicket",
      "GetNumPaviksInStatus(GetNumPaviksInStatusRequest) NumPaviksInStatus",
      "GetObject(GetObjectRequest) stream ObjectChunk",
      "GetObjectMetadata(GetObjectMetadataRequest) ObjectMetadata",
      "GetObjectReaderMetadata(GetObjectReaderMetadataRequest) "
      "ObjectReaderMetadata",
      "PackPaviks(PackPaviksRequest) PackPaviksResponse",
      "GetPavikMetadata(GetPavikMetadataRequest) GetPavikMetadataResponse",
      "GetPaviks(GetPaviksRequest) GetPaviksResponse",
      "GetPaviksDeletedSince(GetPaviksDeletedSinceRequest) "
      "GetPaviksDeletedSinceResponse",
      "MakeExpiredPavikLeasesRecoverable(google.protobuf.Empty) "
      "google.protobuf.Empty",
  };
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. Types of this package lose the prefix; others, such as google.protobuf.Empty,
  // keep their full name.
  auto short_name = [](const Descriptor* d) {
    const std::string prefix = "orrindale.kilnary.server.api.";
    return d->full_name().rfind(prefix, 0) == 0
               ? d->full_name().substr(prefix.size())
               : d->full_name();
  };
  std::vector<std::string> got;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // The rendered signature has no mark for a streamed request, so that property is checked
    // separately for each method.
    EXPECT_FALSE(m->client_streaming()) << m->name();
    got.push_back(m->name() + "(" + short_name(m->input_type()) + ") " +
                  (m->server_streaming() ? "stream " : "") +
                  short_name(m->output_type()));
  }
  EXPECT_EQ(got, want);
}

// The expected lists pin both the position and the number of each field. CreateObjectRequest, for
// example, declares object_id first although its number is 9, while PavikObjects declares its
// fields in plain number order.
TEST(KilnarySchemaTest, DeclarationOrderDiffersFromNumberOrder) {
  struct Case {
    const Descriptor* message;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {pb::CreateObjectRequest::descriptor(),
       {"object_id=9", "original_hashes=1", "pallet_id=2", "original_size=3",
        "first8_bytes=4", "staged_size=5", "staged_output_crc32_c=6",
        "staged_object_path=7", "must_encrypt=8",
        "metadata_response_not_required=10"}},
      {pb::ObjectMetadata::ObjectPavikMetadata::descriptor(),
       {"pavik_id=1", "pallet_id=2", "status=3", "location=4",
        "object_offset=5", "compressed_size=6", "encryption_key=8",
        "encryption_scheme=9", "acquisition_time=7"}},
      {pb::ObjectMetadata::ObjectStagingMetadata::descriptor(),
       {"pallet_id=1", "staged_location=2", "staged_size=3", "create_time=4",
        "staged_for_pavik_id=6", "pallet_acquisition_time=5",
        "must_encrypt=7"}},
      {pb::PavikNotification::descriptor(),
       {"pavik_id=1", "pallet_id=4", "location=2", "completion_time=3"}},
      {pb::PavikObjects::descriptor(),
       {"pallet_id=1", "pavik_id=2", "object_ids=3"}},
      {pb::GetPavikMetadataResponse::descriptor(),
       {"pavik_location=1", "pavik_id=2", "pallet_id=3",
        "pavik_completion_time=4", "status=5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->full_name());
    EXPECT_EQ(Fields(c.message), c.want);
  }
  // The wire follows the numbers.
  pb::CreateObjectRequest create;
  create.set_object_id(3);
  create.set_must_encrypt(true);
  // A tag byte is the field number times 8 plus the wire type. must_encrypt (8) gives 0x40 and the
  // value 1; object_id (9) gives 0x48 and the value 3. So object_id is written last although it is
  // declared first.
  EXPECT_EQ(create.SerializeAsString(), std::string("\x40\x01\x48\x03", 4));
  pb::PavikNotification note;
  note.set_pavik_id(1);
  note.set_pallet_id(pb::CANARY);
  note.set_location("l");
  note.mutable_completion_time()->set_seconds(1);
  // Field 1 is the varint 1, field 2 a string of length 1, field 3 a nested message of two bytes
  // (seconds = 1), and field 4 the enum value 2 of CANARY. pallet_id is declared second but comes
  // last. The sizes add up as 2 + 3 + 4 + 2 = 11.
  EXPECT_EQ(note.SerializeAsString(),
            std::string("\x08\x01\x12\x01l\x1a\x02\x08\x01\x20\x02", 11));
}

TEST(KilnarySchemaTest, JsonNamesAndIntegerStatuses) {
  pb::ObjectHashes hashes;
  hashes.set_sha256("a");
  hashes.set_sha1("b");
  hashes.set_md5("c");
  hashes.set_sha3_256("d");
  hashes.set_crc32c(5);
  // The accessors are lowercase but the JSON keys are uppercase, and the key for sha3_256 has no
  // underscore. JSON readers depend on this exact spelling.
  EXPECT_EQ(Json(hashes),
            R"({"SHA256":"a","SHA1":"b","MD5":"c","SHA3256":"d","CRC32C":5})");
  // A default JSON name drops each underscore and capitalizes the letter after it, so "crc32_c"
  // ends in "Crc32C".
  EXPECT_EQ(pb::CreateObjectRequest::descriptor()
                ->FindFieldByName("staged_output_crc32_c")
                ->json_name(),
            "stagedOutputCrc32C");
  // Here status is a plain integer field and prints as a number. The status of
  // GetPavikMetadataResponse below is an enum and prints as the name of its value.
  pb::NumPaviksInStatus count;
  count.set_status(5);
  EXPECT_EQ(Json(count), R"({"status":5})");
  pb::GetPavikMetadataResponse metadata;
  metadata.set_status(pb::COMPLETE);
  EXPECT_EQ(Json(metadata), R"({"status":"COMPLETE"})");
}

TEST(KilnarySchemaTest, EmptyMessagesAndOpenEnumerations) {
  pb::PackPaviksRequest request;
  // A message with nothing set takes zero bytes, and zero bytes parse back successfully because
  // proto3 has no required fields.
  EXPECT_EQ(request.SerializeAsString(), "");
  EXPECT_TRUE(request.ParseFromString(""));
  EXPECT_EQ(pb::PackPaviksResponse().SerializeAsString(), "");
  pb::Pavik pavik;
  // 0x10 is the tag of field 2 with a varint, here 9. Enums in proto3 are open, so the number
  // stays readable in pallet_id although PalletIdentifier defines no value for it.
  ASSERT_TRUE(pavik.ParseFromString(std::string("\x10\x09", 2)));
  EXPECT_EQ(pavik.pallet_id(), 9);
  EXPECT_EQ(pb::PalletIdentifier_descriptor()->FindValueByNumber(9), nullptr);
  pb::ObjectMetadata empty;
  empty.set_object_id(1);
  // Unset fields, submessages included, add nothing to the output: only the tag of field 1 and its
  // value remain.
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x08\x01", 2));
}

// Several messages share a simple name, so each is looked up by its full name, with the enclosing
// message as part of the path.
TEST(KilnarySchemaTest, NamesakesResolveToDistinctMessages) {
  const auto* pool = DescriptorPool::generated_pool();
  const std::string p = "orrindale.kilnary.server.api.";
  const auto* top = pool->FindMessageTypeByName(p + "Pavik");
  const auto* listed =
      pool->FindMessageTypeByName(p + "GetPaviksResponse.Pavik");
  const auto* deleted =
      pool->FindMessageTypeByName(p + "GetPaviksDeletedSinceResponse.Pavik");
  ASSERT_NE(top, nullptr);
  ASSERT_NE(listed, nullptr);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(top->field_count(), 2);
  EXPECT_EQ(listed->field_count(), 3);
  EXPECT_EQ(deleted->field_count(), 3);
  // A pool holds one descriptor for each type, so equal pointers mean the same type. The field
  // refers to the Pavik nested in its own message, not to the top-level one.
  EXPECT_EQ(pb::GetPaviksResponse::descriptor()->field(0)->message_type(),
            listed);
  const auto* chunk = pool->FindMessageTypeByName(p + "ObjectChunk");
  const auto* frontend_chunk = pool->FindMessageTypeByName(
      "orrindale.plinthwork.frontend.api.ObjectChunk");
  ASSERT_NE(chunk, nullptr);
  EXPECT_NE(chunk, frontend_chunk);
  // This object_id is of the imported orrindale.api.ObjectId, whereas object_ids of PavikObjects,
  // checked next, uses the ObjectId of this package.
  EXPECT_EQ(pb::ObjectReaderMetadata::descriptor()
                ->FindFieldByName("object_id")
                ->message_type()
                ->full_name(),
            "orrindale.api.ObjectId");
  EXPECT_EQ(pb::PavikObjects::descriptor()
                ->FindFieldByName("object_ids")
                ->message_type()
                ->full_name(),
            p + "ObjectId");
}

}  // namespace
